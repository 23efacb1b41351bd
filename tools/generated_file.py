"""The Unicode data of one version, code-point ranges, and writing a generated source file: only when its content changes (so the build does not redo what depends on
it), through a temporary file renamed into place."""

import os
import sys


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def unicodedata_of(version, tool):
    """PyPI unicodedata2, which must carry Unicode `version`; else the tool `tool` exits with why."""
    try:
        import unicodedata2
    except ImportError:
        sys.exit(f"{tool}: PyPI unicodedata2=={version} is not installed for {sys.executable}")
    if unicodedata2.unidata_version != version:
        sys.exit(f"{tool}: unicodedata2 has Unicode {unicodedata2.unidata_version}, {version} is needed")
    return unicodedata2


def code_point_ranges(pred):
    """The inclusive (first, last) runs of code points 0 to 0x10FFFF for which `pred` holds."""
    out, start = [], None
    for cp in range(0x110000):
        hit = pred(cp)
        if hit and start is None:
            start = cp
        elif not hit and start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out
