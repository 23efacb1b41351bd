"""Every argument that names a file takes it as the system would: a path holding a NUL names no file (the system
would read it only up to the NUL, "notes\\0.yaml" naming "notes") and is refused as os.open refuses it. (The
content stores refuse such a path with their own error, tested with them.)"""

import os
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


# The files a caller names for reading whole: only a regular file is read. A named pipe would wait for a writer
# and a device such as /dev/zero never end, each holding a thread (or the interpreter lock) for good.
def _tokenizer(p):
    from private_helpers import helpers
    return helpers().tokenizer_encode(str(p), ["x"])


WHOLE_FILE_READERS = {
    "load_server_tls": (lambda p: d.load_server_tls(p, p, p), d.PeerError, "failed to read server cert .*: "),
    "load_client_tls": (lambda p: d.load_client_tls(p, p, p), d.PeerError, "failed to read client cert .*: "),
    "tokenizer.json": (_tokenizer, ValueError, "cannot read .*: "),
    "PromptRegistry.from_file": (lambda p: d.PromptRegistry.from_file(p), d.PromptError, "IO error: "),
}


@pytest.mark.timeout(60, method="thread")  # a regression blocks, perhaps with the interpreter lock held
@pytest.mark.parametrize("reader", WHOLE_FILE_READERS.values(), ids=WHOLE_FILE_READERS.keys())
@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_only_a_regular_file_is_read_whole(tmp_path, reader, kind):
    call, error, lead = reader
    path = tmp_path / "named"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    with pytest.raises(error, match=f"{lead}not a regular file$"):
        call(path)
