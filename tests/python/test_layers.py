"""The build's layer check (tools/check_layers.py): an area of src/ includes only its own headers and those of lower
layers (runtime, then llm, then core, then the other areas, then py)."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "check_layers.py"


def check(src, *extra):
    return subprocess.run([sys.executable, str(CHECK), str(src), *extra], capture_output=True, text=True)


def test_the_tree_keeps_its_layers(tmp_path):
    r = check(ROOT / "src", tmp_path / "layers.ok")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "layers.ok").exists()


@pytest.mark.parametrize("area, file, include, upward", [
    ("llm", "middleware/x.cpp", "core/usage.hpp", True),
    ("runtime", "x.hpp", "llm/model.hpp", True),
    ("core", "x.cpp", "pipeline/pipeline.hpp", True),
    ("pipeline", "x.hpp", "py/gil.hpp", True),
    ("llm", "x.hpp", "runtime/result.hpp", False),
    ("core", "x.hpp", "llm/model.hpp", False),
    ("pipeline", "x.cpp", "memory/memory.hpp", False),  # the other areas may include one another
    ("py", "x.cpp", "pipeline/pipeline.hpp", False),
    ("llm", "x.cpp", "x_local.hpp", False),  # a header beside the source names no area
])
def test_an_include_that_points_up_fails(tmp_path, area, file, include, upward):
    src = tmp_path / "src"
    for a in ("runtime", "llm", "core", "pipeline", "memory", "py"):
        (src / a).mkdir(parents=True)
    path = src / area / file
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'// a source\n#include <vector>\n\n#include "{include}"\n')
    r = check(src, tmp_path / "layers.ok")
    assert r.returncode == (1 if upward else 0), r.stderr
    assert (tmp_path / "layers.ok").exists() is not upward
    if upward:
        assert f'src/{area}/{file}:4: {area} includes "{include}" of the higher area {include.split("/")[0]}' \
            in r.stderr
