"""Files written whole (a prompt file, a rewritten JSONL memory file) through a path that names a device or a named
pipe: the content goes into it, and the node stays what it was instead of being replaced by a regular file."""
import os
import stat

import pytest

from drovik import JsonlBackend, Memory, PromptError, PromptRegistry, PromptTemplate


def _registry():
    r = PromptRegistry()
    r.register("greet", PromptTemplate("Hello {{name}}!"))
    return r


async def _save_prompts(path):
    _registry().to_file(path)


async def _rewrite_memory(path):
    memory = Memory.local(await JsonlBackend.create(str(path)))
    await memory.add("m1", "first")
    await memory.add("m1", "again")  # the same id again: the whole file is rewritten
    await memory.delete("m1")


@pytest.fixture
def null_device(tmp_path):
    """A private null device (never the system's, which a regression would replace)."""
    node = tmp_path / "null"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    return node


@pytest.mark.parametrize("write, name", [(_save_prompts, "p.yaml"), (_save_prompts, "p.json"),
                                         (_rewrite_memory, "mem.jsonl")], ids=["yaml", "json", "jsonl"])
async def test_a_device_behind_a_link_is_written_into_and_stays_a_device(tmp_path, null_device, write, name):
    (tmp_path / name).symlink_to(null_device)
    await write(tmp_path / name)
    assert stat.S_ISCHR(null_device.stat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, "null"])


@pytest.mark.parametrize("name", ["p.yaml", "p.json"])
def test_a_prompt_file_goes_into_a_named_pipe_that_is_read(tmp_path, name):
    pipe = tmp_path / name
    os.mkfifo(pipe)
    with pytest.raises(PromptError, match=r"^IO error: No such device or address \(os error 6\)$"):
        _registry().to_file(pipe)  # nobody reads it: refused at once instead of waiting
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        _registry().to_file(pipe)
        sent = os.read(reader, 1 << 16).decode()
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(pipe.stat().st_mode) and sorted(p.name for p in tmp_path.iterdir()) == [name]
    assert "Hello {{name}}!" in sent
