"""Files written atomically go under a scratch name first; a writer killed before its rename leaves that copy
behind. Opening the store (or writing the same file again) removes the copies of writers that are gone and
keeps the copy of a writer that still runs."""
import pathlib
import subprocess
import sys

import pytest

import drovik
from drovik import ContentStore, JsonlBackend, PromptRegistry, PromptTemplate
from test_model_cache import COMMIT, hub  # noqa: F401  (the loopback hub fixture)


@pytest.fixture
def writers():
    """The process id of a writer that is gone and of one that still runs (a sleeping child)."""
    done = subprocess.Popen([sys.executable, "-c", "pass"])
    done.wait()
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    try:
        yield done.pid, live.pid
    finally:
        live.kill()
        live.wait()


async def open_jsonl(tmp_path):
    memory = drovik.Memory.local(await JsonlBackend.create(str(tmp_path / "mem.jsonl")))
    await memory.add("a", "kept text")


async def open_local_files(tmp_path):
    store = ContentStore.local_file(tmp_path / "files")
    await store.put(b"abc", mime_type="text/plain")


async def download(tmp_path):
    await drovik.ModelCache.with_dir(tmp_path / "models").download("org/tiny", "config.json")


async def save_prompts(tmp_path):
    registry = PromptRegistry()
    registry.register("greet", PromptTemplate("hi"))
    registry.to_file(tmp_path / "p.yaml")


HUB_REPO = pathlib.Path("hf") / "hub" / "models--org--tiny"

# (where the copies lie, the name of a copy of writer {pid}, what opens or writes the store)
CASES = {
    "jsonl memory backend": (".", ".mem.jsonl.tmp.{pid}.0", open_jsonl),
    "local file content store": ("files", "drovik_0123456789abcdef.png.tmp-{pid}-89abcdef", open_local_files),
    "model cache file": ("models/org/tiny", "config.json.partial{pid}", download),
    "hub snapshot link": (str(HUB_REPO / "snapshots" / COMMIT), "config.json.tmp{pid}", download),
    "hub ref": (str(HUB_REPO / "refs"), "main.tmp{pid}", download),
    "prompt file": (".", ".p.yaml.tmp.{pid}.a1B2c3", save_prompts),
}


@pytest.mark.parametrize("where, pattern, opens", CASES.values(), ids=CASES.keys())
async def test_opening_removes_only_dead_writers_copies(tmp_path, writers, hub, where, pattern, opens):  # noqa: F811
    dead, live = writers
    folder = tmp_path / where
    folder.mkdir(parents=True, exist_ok=True)
    dead_copy = folder / pattern.format(pid=dead)
    live_copy = folder / pattern.format(pid=live)
    unrelated = folder / pattern.format(pid=dead).replace(".tmp", ".bak").replace(".partial", ".bak")
    for f in (dead_copy, live_copy, unrelated):
        f.write_bytes(b"partial write")
    await opens(tmp_path)
    assert not dead_copy.exists()
    assert live_copy.read_bytes() == b"partial write"
    assert unrelated.exists()


async def test_the_local_store_takes_only_its_own_names_for_copies(tmp_path, writers):
    # The root may hold files of others whose names end like a scratch copy's: they are not the store's to remove.
    dead, _ = writers
    folder = tmp_path / "files"
    folder.mkdir()
    own = folder / f"drovik_0123456789abcdef.tmp-{dead}-89abcdef"
    others = [folder / name.format(pid=dead) for name in (
        "notes.txt.tmp-{pid}-89abcdef", "drovik_0123.png.tmp-{pid}-89abcdef", "drovik_0123456789ABCDEF.tmp-{pid}-89abcdef",
        "drovik_0123456789abcdefx.tmp-{pid}-89abcdef", "x.tmp-{pid}-89abcdef")]
    for f in [own, *others]:
        f.write_bytes(b"kept")
    # Nor does a finished file, whatever extension its display name gave, read as a copy.
    finished = await ContentStore.local_file(folder).put(b"kept", display_name=f"clip.tmp-{dead}-89abcdef")
    await open_local_files(tmp_path)
    assert not own.exists()
    assert [f.name for f in others if not f.exists()] == []
    assert [f.read_bytes() for f in folder.iterdir() if f.name.startswith(finished.id)] == [b"kept"]
