"""ModelCache downloads that meet another process or a disk that refuses the write, against the loopback hub."""

import asyncio
import os
import pathlib
import sys
import threading

import pytest

from mock_hub import COMMIT, MockHub

BODY = os.urandom(400_000)

CHILD = (
    "import asyncio, resource, signal, sys, drovik\n"
    "limit = int(sys.argv[2])\n"
    "if limit:\n"
    "    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
    "    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
    "async def main():\n"
    "    try:\n"
    "        print('OK', await drovik.ModelCache.with_dir(sys.argv[1]).download('org/disk', 'w.bin'))\n"
    "    except drovik.CacheError as e:\n"
    "        print('ERR', e)\n"
    "print('ready', flush=True)\n"
    "sys.stdin.readline()\n"
    "asyncio.run(main())\n")


@pytest.fixture
def hub(tmp_path, monkeypatch):
    hub = MockHub("org/disk")
    hub.files["w.bin"] = BODY
    hub.install(monkeypatch, tmp_path / "hf")
    yield hub
    hub.close()


async def start_children(root, count, limit=0):
    children = [await asyncio.create_subprocess_exec(sys.executable, "-c", CHILD, str(root), str(limit),
                                                     stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
                for _ in range(count)]
    for c in children:
        assert await c.stdout.readline() == b"ready\n"
    for c in children:
        c.stdin.write(b"go\n")
    return children


async def results(children):
    outs = [(await c.communicate())[0].decode().strip() for c in children]
    assert [c.returncode for c in children] == [0] * len(children)
    return outs


async def test_processes_placing_one_file_in_one_root_leave_one_link_to_the_hub_file(tmp_path, hub):
    # Each process asks the hub (all held there until every one has asked, so that each found the file missing);
    # one writes the hub's file, the others take it, and each places it in the shared root. The later ones find
    # the link already made by the first and keep it, instead of replacing it by a copy of the whole file.
    blob = tmp_path / "hf" / "hub" / "models--org--disk" / "snapshots" / COMMIT / "w.bin"
    for attempt in range(3):
        root = tmp_path / f"root{attempt}"
        hub.requests.clear()
        gate = hub.gates["w.bin"] = threading.Event()
        children = await start_children(root, 4)
        while len(hub.requests) < 4:
            await asyncio.sleep(0.01)
        gate.set()
        outs = await results(children)
        dest = root / "org" / "disk" / "w.bin"
        assert outs == [f"OK {dest}"] * 4
        assert dest.read_bytes() == BODY
        assert os.path.samefile(dest, blob)
        assert sorted(p.name for p in dest.parent.iterdir()) == ["w.bin"]
        del hub.gates["w.bin"]


def partial_file(tmp_path):
    return next((tmp_path / "hf" / "hub" / "models--org--disk" / "blobs").glob("*.incomplete"))


# How the hub cache's disk refuses the download, and the reason the error must give.
REFUSALS = {
    # The partial file cannot be opened: a directory stands in its place.
    "partial file cannot be opened": ("dir", "Is a directory"),
    # The disk takes only part of the file: a file-size limit makes a write fail part-way.
    "disk fills up part-way": ("limit", "File too large"),
}


@pytest.mark.parametrize("how, reason", list(REFUSALS.values()), ids=list(REFUSALS))
async def test_a_refused_write_fails_with_its_reason_and_caches_nothing(tmp_path, hub, how, reason):
    root = tmp_path / "models"
    limit = 0
    if how == "dir":
        # A first download that is cut off leaves the partial file's name; it is put back as a directory.
        hub.files["w.bin"] = BODY
        children = await start_children(root, 1, limit=100_000)
        assert (await results(children))[0].startswith("ERR ")
        partial = partial_file(tmp_path)
        partial.unlink()
        partial.mkdir()
    else:
        limit = 150_000
    children = await start_children(root, 1, limit=limit)
    out = (await results(children))[0]
    assert out.startswith("ERR failed to download model: cannot write "), out
    assert out.endswith(".incomplete: " + reason), out
    assert not (root / "org" / "disk" / "w.bin").exists()
    assert list((root / "org" / "disk").iterdir()) == []
    if how == "limit":
        # What was written stays in the hub cache as a partial file; the next download, with room, succeeds.
        assert partial_file(tmp_path).stat().st_size <= limit
        out = (await results(await start_children(root, 1)))[0]
        assert out == f"OK {root / 'org' / 'disk' / 'w.bin'}"
        assert (root / "org" / "disk" / "w.bin").read_bytes() == BODY
