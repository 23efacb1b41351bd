"""Checks that the areas under src/ include only their own headers and those of lower layers.

The layers, lowest first: runtime; llm (the model layer); core (the workflow engine); the other areas (each may
include the others of its layer); py (the Python binding). A quoted include names its area by its first path
component ("core/usage.hpp"); includes of files beside the source (no area) and system headers are not looked at.

    python tools/check_layers.py SRC_DIR [STAMP]

Prints one line per include that points up and exits 1 when there is any; writes STAMP (when given) otherwise.
"""

from __future__ import annotations

import pathlib
import re
import sys

LAYERS = [["runtime"], ["llm"], ["core"], None, ["py"]]  # None: every area not named elsewhere
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc", ".cc"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"(([^"/]+)/[^"]*)"', re.MULTILINE)


def layer_of(area: str) -> int:
    other = None
    for i, names in enumerate(LAYERS):
        if names is None:
            other = i
        elif area in names:
            return i
    assert other is not None
    return other


def violations(src: pathlib.Path) -> list[str]:
    areas = {p.name for p in src.iterdir() if p.is_dir()}
    found = []
    for area in sorted(areas):
        level = layer_of(area)
        for path in sorted((src / area).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for m in INCLUDE.finditer(text):
                header, target = m.group(1), m.group(2)
                if target not in areas or target == area:
                    continue
                if layer_of(target) > level:
                    line = text.count("\n", 0, m.start()) + 1
                    found.append(f"{path.relative_to(src.parent)}:{line}: {area} includes \"{header}\" of the "
                                 f"higher area {target}")
    return found


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print("usage: check_layers.py SRC_DIR [STAMP]", file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1])
    found = violations(src)
    if found:
        print("layer check failed: an area includes a higher one (layers, lowest first: runtime, llm, core, "
              "the other areas, py)", file=sys.stderr)
        for v in found:
            print("  " + v, file=sys.stderr)
        return 1
    if len(argv) == 3:
        stamp = pathlib.Path(argv[2])
        stamp.parent.mkdir(parents=True, exist_ok=True)
        stamp.write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
