"""Every argument that names a file takes it as the system would: a path holding a NUL names no file (the system
would read it only up to the NUL, "notes\\0.yaml" naming "notes") and is refused as os.open refuses it. (The
content stores refuse such a path with their own error, tested with them.)"""

import pathlib

import pytest

import drovik as d


CALLS = {
    "ModelCache.with_dir": lambda p: d.ModelCache.with_dir(p),
    "InferenceImage.from_path": lambda p: d.InferenceImage.from_path(p),
    "ImageSource.file": lambda p: d.ImageSource.file(p),
    "load_server_tls": lambda p: d.load_server_tls(p, p, p),
    "PromptRegistry.from_file": lambda p: d.PromptRegistry.from_file(p),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("form", [str, pathlib.Path])
def test_a_path_with_a_nul_is_refused(tmp_path, call, form):
    (tmp_path / "notes").write_text("x")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(form(str(tmp_path / "notes\0.yaml")))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes"]
