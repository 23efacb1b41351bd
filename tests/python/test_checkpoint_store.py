"""Checkpoint records and their stores: the SQLite file store, the Valkey store and stores written in Python."""
import asyncio
import os
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import drovik
from drovik import (CheckpointStore, FileCheckpointStore, PersistedEvent, PersistError, ValkeyCheckpointStore,
                    WorkflowCheckpoint)
from caller_context import check_runs_in_the_callers_context, once
from private_helpers import helpers
from redis_server import free_port, redis_server  # noqa: F401 (free_port: other modules take it from here)

RUN_ID = "0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81"


def cp(name="w", run_id=RUN_ID, timestamp="2025-03-01T10:00:00Z", **kwargs):
    return WorkflowCheckpoint(name, run_id=run_id, timestamp=timestamp, **kwargs)


def same(a, b):
    return (a.workflow_name, a.run_id, a.timestamp, a.state, [(e.event_type, e.data) for e in a.pending_events],
            a.metadata) == (b.workflow_name, b.run_id, b.timestamp, b.state,
                            [(e.event_type, e.data) for e in b.pending_events], b.metadata)


# ---- records --------------------------------------------------------------------------------------------


def test_checkpoint_defaults_and_fields():
    a, b = WorkflowCheckpoint("w"), WorkflowCheckpoint("w", run_id="", timestamp="")
    c = WorkflowCheckpoint("w", run_id=..., timestamp=None)  # the defaults the signature shows
    assert len({a.run_id, b.run_id, c.run_id}) == 3
    assert uuid.UUID(a.run_id).version == 4 and uuid.UUID(b.run_id).version == 4
    assert a.timestamp.endswith("+00:00")
    assert (a.state, a.pending_events, a.metadata) == ({}, [], {})
    full = WorkflowCheckpoint("w", run_id=RUN_ID, timestamp="2025-03-01T12:00:05.25Z",
                              state={"n": 1, "nested": {"b": [1.5, None]}},
                              pending_events=[PersistedEvent("a", {"x": 1}), {"event_type": "b"},
                                              {"event_type": "c", "data": [1]}],
                              metadata={"who": "me"})
    assert full.state == {"n": 1, "nested": {"b": [1.5, None]}}
    assert [(e.event_type, e.data) for e in full.pending_events] == [("a", {"x": 1}), ("b", None), ("c", [1])]
    assert full.metadata == {"who": "me"}
    assert full.pending_events[0] is not full.pending_events[0]  # every read converts afresh
    assert repr(full) == ('WorkflowCheckpoint(workflow_name="w", run_id="' + RUN_ID +
                          '", timestamp="2025-03-01T12:00:05.250+00:00")')
    assert repr(WorkflowCheckpoint('q"\\\n', run_id=RUN_ID)).startswith(
        'WorkflowCheckpoint(workflow_name="q\\"\\\\\\n", ')
    ev = PersistedEvent("t")
    assert (ev.event_type, ev.data, repr(ev)) == ("t", None, 'PersistedEvent(event_type="t")')


@pytest.mark.parametrize("given, shown", [
    (RUN_ID.upper(), RUN_ID),
    ("{" + RUN_ID + "}", RUN_ID),
    ("urn:uuid:" + RUN_ID, RUN_ID),
    (RUN_ID.replace("-", ""), RUN_ID),
])
def test_run_id_forms(given, shown):
    assert cp(run_id=given).run_id == shown


@pytest.mark.parametrize("given, shown", [
    ("2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00+00:00"),
    ("2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.500+00:00"),
    ("2025-03-01T12:00:00.123456Z", "2025-03-01T12:00:00.123456+00:00"),
    ("2025-03-01T12:00:00.000000007Z", "2025-03-01T12:00:00.000000007+00:00"),
    ("2025-03-01 12:00:00z", "2025-03-01T12:00:00+00:00"),
])
def test_timestamp_forms(given, shown):
    assert cp(timestamp=given).timestamp == shown


# An offset or a leap second can carry an instant out of the four-digit years in which a checkpoint's timestamp is
# stored: such a text is refused where it is read, never kept in a form that no reader takes back.
@pytest.mark.parametrize("stamp", ["9999-12-31T23:59:59-00:01", "9999-12-31T23:59:60Z", "0000-01-01T00:00:00+00:01"])
async def test_timestamps_beyond_the_stored_years_are_refused(stamp, resp, valkey):
    with pytest.raises(ValueError, match=r"^invalid timestamp \(expected RFC-3339\): input is out of range$"):
        cp(timestamp=stamp)
    # the JSON form, as another program may store it
    resp("SET", "drovik:checkpoint:" + RUN_ID, '{"workflow_name":"w","run_id":"%s","timestamp":"%s","state":{},'
         '"pending_events":[],"metadata":{}}' % (RUN_ID, stamp))
    store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}")
    with pytest.raises(PersistError, match="^serialization error: "):
        await store.load(RUN_ID)
    assert await store.list() == []


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"run_id": "nope"}, ValueError, "invalid run_id UUID: "),
    ({"timestamp": "yesterday"}, ValueError, "invalid timestamp (expected RFC-3339): "),
    ({"state": [1, 2]}, ValueError, "state must be a dict[str, Any]: "),
    ({"metadata": "x"}, ValueError, "metadata must be a dict[str, Any]: "),
    ({"pending_events": [{"data": 1}]}, TypeError, "each pending_events entry must have 'event_type'"),
    ({"pending_events": [3]}, TypeError, "pending_events entries must be PersistedEvent or dict"),
    ({"pending_events": [{"event_type": 5}]}, TypeError, "event_type"),
    ({"state": {"f": open}}, TypeError, "cannot serialize"),
    ({"run_id": 5}, TypeError, "run_id"),
])
def test_checkpoint_construction_faults(kwargs, exc, message):
    with pytest.raises(exc) as info:
        WorkflowCheckpoint("w", **kwargs)
    assert message in str(info.value)


class IterRaises(list):
    def __iter__(self):
        raise LookupError("the caller's own fault")


class LenRaises:
    def __len__(self):
        raise LookupError("the caller's own fault")

    def __getitem__(self, i):
        return 1


class ItemRaises(list):
    def __getitem__(self, i):
        raise LookupError("the caller's own fault")


# A sequence argument whose own methods raise reaches the caller with that exception, not with the argument's
# generic type error.
@pytest.mark.parametrize("call", [
    lambda: WorkflowCheckpoint("w", pending_events=IterRaises([{"event_type": "e"}])),
    lambda: drovik.WorkflowSnapshot.from_msgpack(LenRaises()),
    lambda: drovik.WorkflowSnapshot.from_msgpack(ItemRaises([0x80])),
], ids=["pending-events-iter", "snapshot-bytes-len", "snapshot-bytes-item"])
def test_a_sequence_argument_lets_its_own_error_through(call):
    with pytest.raises(LookupError, match="^the caller's own fault$"):
        call()


def test_persist_error_class():
    assert issubclass(PersistError, drovik.DrovikError)
    assert PersistError.__name__ == "PersistException"


# ---- the CheckpointStore base class ------------------------------------------------------------------------


def test_checkpoint_store_base_class():
    with pytest.raises(TypeError):
        CheckpointStore(1)
    base = CheckpointStore()
    for call, name in ((lambda: base.save(cp()), "save"), (lambda: base.load(RUN_ID), "load"),
                       (base.list, "list"), (lambda: base.delete(RUN_ID), "delete")):
        with pytest.raises(NotImplementedError, match=rf"^subclass must override {name}\(\)$"):
            call()

    class WithInit(CheckpointStore):
        def __init__(self):
            self.ready = True

    class WithArgs(CheckpointStore):
        def __init__(self, path):
            self.path = path

    class WithNew(CheckpointStore):
        def __new__(cls, path):
            obj = super().__new__(cls)
            obj.path = path
            return obj

        def __init__(self, path):
            pass

    assert WithInit().ready
    with pytest.raises(TypeError):
        WithArgs("p")
    assert WithNew("p").path == "p"
    assert isinstance(WithNew("p"), CheckpointStore)


class MemoryStore(CheckpointStore):
    """A store written in Python: the contract's four coroutines over a dict."""

    def __init__(self):
        self.items = {}
        self.calls = []

    async def save(self, checkpoint):
        self.calls.append("save")
        self.items[checkpoint.run_id] = checkpoint

    async def load(self, run_id):
        self.calls.append("load")
        return self.items.get(run_id)

    async def list(self):
        self.calls.append("list")
        return list(self.items.values())

    async def delete(self, run_id):
        self.calls.append("delete")
        self.items.pop(run_id, None)


# ---- Valkey server --------------------------------------------------------------------------------------


class Resp:
    """A minimal RESP client for looking at the server behind the store."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            return rest.decode()
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.sock.recv(65536)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        if kind == b"*":
            return [self._reply() for _ in range(int(rest))]
        raise AssertionError(line)

    def __call__(self, *args):
        parts = [a if isinstance(a, bytes) else str(a).encode() for a in args]
        self.sock.sendall(b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts))
        return self._reply()


@pytest.fixture(scope="module")
def valkey():
    with redis_server() as port:
        yield port


@pytest.fixture
def resp(valkey):
    client = Resp(valkey)
    client("FLUSHALL")
    yield client
    client.sock.close()


# ---- the store contract, on both built-in stores ------------------------------------------------------------


@pytest.fixture(params=["file", "valkey"])
async def store(request, tmp_path):
    if request.param == "file":
        return FileCheckpointStore(str(tmp_path / "cp.db"))
    request.getfixturevalue("resp")  # a clean server
    port = request.getfixturevalue("valkey")
    return await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{port}")


async def test_store_save_load_replace_delete(store):
    # Values of every length family the stored form has: short and long texts, lists and maps of 16 and more.
    first = cp(state={"n": 1, "f": 1.0, "big": 2**64 - 1, "neg": -5, "text": "\u00fc" * 40 + "x" * 300,
                      "many": {f"k{i}": i * 1000 - 2**40 for i in range(20)}, "items": [x * 0.5 for x in range(-70, 300)]},
               pending_events=[{"event_type": "e", "data": [1]}],
               metadata={"m": {"z": 1, "a": 2}})
    assert await store.save(first) is None
    loaded = await store.load(RUN_ID)
    assert same(loaded, first)
    assert isinstance(loaded.state["f"], float) and loaded.state["big"] == 2**64 - 1
    # the key is the UUID, whatever text form names it
    assert same(await store.load(RUN_ID.upper()), first)
    assert same(await store.load("{" + RUN_ID + "}"), first)
    second = cp(name="again", timestamp="2025-03-01T11:00:00.000000001Z")
    await store.save(second)
    listed = await store.list()
    assert len(listed) == 1 and same(listed[0], second)
    assert await store.delete(RUN_ID) is None
    assert await store.load(RUN_ID) is None
    assert await store.delete(RUN_ID) is None  # absent: no error
    assert await store.list() == []


async def test_store_lists_newest_first(store):
    stamps = ["2025-03-01T10:00:00Z", "2025-03-01T10:00:00.5Z", "2025-03-01T09:59:59Z", "2025-03-01T09:00:00+02:00"]
    ids = [str(uuid.uuid4()) for _ in stamps]
    for run_id, ts in zip(ids, stamps):
        await store.save(cp(run_id=run_id, timestamp=ts))
    assert [c.run_id for c in await store.list()] == [ids[1], ids[0], ids[2], ids[3]]


async def test_store_argument_checks(store):
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        store.load("nope")
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        store.delete("nope")
    with pytest.raises(TypeError):
        store.save({"workflow_name": "w"})
    with pytest.raises(TypeError):
        store.load(5)


async def test_store_operations_apply_in_call_order(store):
    # Started together, saves and deletes of one run id take effect in the order they were called; a load or a
    # listing called after them sees them all.
    for trial in range(20):
        results = await asyncio.gather(store.save(cp(name="v1")), store.save(cp(name="v2")), store.save(cp(name="v3")),
                                       store.load(RUN_ID), store.delete(RUN_ID), store.load(RUN_ID),
                                       store.save(cp(name=f"last{trial}")), store.list())
        assert results[:3] == [None, None, None]
        assert results[3].workflow_name == "v3" and results[4] is None and results[5] is None
        assert [c.workflow_name for c in results[7]] == [f"last{trial}"]
        assert (await store.load(RUN_ID)).workflow_name == f"last{trial}"


@pytest.mark.parametrize("kind", ["file", "valkey", "python"])
async def test_engine_drives_every_kind_of_store(kind, tmp_path, request):
    if kind == "file":
        target = FileCheckpointStore(str(tmp_path / "cp.db"))
    elif kind == "valkey":
        request.getfixturevalue("resp")
        target = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{request.getfixturevalue('valkey')}")
    else:
        target = MemoryStore()
    record = cp(state={"k": [1, 2]})
    loaded, listed, after = await helpers().checkpoint_store_round_trip(target, record)
    assert same(loaded, record)
    assert [c.run_id for c in listed] == [RUN_ID]
    assert after is None
    if kind == "python":
        assert target.calls == ["save", "load", "list", "delete", "load"]


async def test_engine_reports_faults_of_a_python_store():
    class Broken(MemoryStore):
        async def save(self, checkpoint):
            raise ValueError("disk full")

    class WrongLoad(MemoryStore):
        def load(self, run_id):  # a plain method is accepted too
            return {"not": "a checkpoint"}

    class NoList(MemoryStore):
        list = None

    with pytest.raises(PersistError, match="^storage error: ValueError: disk full$"):
        await helpers().checkpoint_store_round_trip(Broken(), cp())

    class NamesAFile(MemoryStore):
        async def save(self, checkpoint):
            raise ValueError("no room for runs-\udcff.db")

    with pytest.raises(PersistError, match=r"^storage error: ValueError: no room for runs-\\udcff\.db$"):
        await helpers().checkpoint_store_round_trip(NamesAFile(), cp())
    with pytest.raises(PersistError, match=r"^storage error: load\(\) must return a WorkflowCheckpoint or None$"):
        await helpers().checkpoint_store_round_trip(WrongLoad(), cp())
    with pytest.raises(PersistError, match="^storage error: TypeError: "):
        await helpers().checkpoint_store_round_trip(NoList(), cp())
    with pytest.raises(PersistError, match=r"^storage error: NotImplementedError: subclass must override save\(\)$"):
        await helpers().checkpoint_store_round_trip(CheckpointStore(), cp())


@pytest.mark.parametrize("method", ["save", "load", "list", "delete"])
async def test_a_plain_method_of_a_python_store_runs_in_the_callers_context(method):
    def case(plain):
        store = MemoryStore()
        coroutine, first = getattr(store, method), once(plain)  # load is called twice

        def plain_method(*args):
            first()
            return asyncio.run(coroutine(*args))

        setattr(store, method, plain_method)
        return helpers().checkpoint_store_round_trip(store, cp())

    await check_runs_in_the_callers_context(case)


# ---- the file store -----------------------------------------------------------------------------------------


async def test_file_store_holds_its_file_and_keeps_entries(tmp_path):
    path = str(tmp_path / "cp.db")
    first = FileCheckpointStore(path)
    assert repr(first) == "FileCheckpointStore(...)"
    await first.save(cp())
    with pytest.raises(PersistError, match="^database error: "):
        FileCheckpointStore(path)
    assert same(await first.load(RUN_ID), cp())  # the first store keeps working
    del first
    again = FileCheckpointStore(path)
    assert [c.run_id for c in await again.list()] == [RUN_ID]



async def test_file_store_at_a_name_that_is_not_utf8_keeps_that_file(tmp_path):
    # A name as os.listdir gives it for a file whose name is not UTF-8: the store is that very file.
    name = os.fsdecode(b"runs-\xff.db")
    store = FileCheckpointStore(str(tmp_path / name))
    await store.save(cp())
    del store
    assert os.listdir(bytes(tmp_path)) == [b"runs-\xff.db"]
    assert [c.run_id for c in await FileCheckpointStore(str(tmp_path / name)).list()] == [RUN_ID]

LOCK_PROBE = textwrap.dedent("""
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1] if len(sys.argv) > 1 else PATH, timeout=0)
    try:
        db.execute("BEGIN EXCLUSIVE")
        print("free")
    except sqlite3.OperationalError as e:
        print(e)
""")


async def test_file_store_refused_second_opening_keeps_the_first_locked(tmp_path, python_child):
    path = tmp_path / "cp.db"
    first = FileCheckpointStore(str(path))
    await first.save(cp())
    (tmp_path / "alias.db").hardlink_to(path)
    for name in ("cp.db", "alias.db", "cp.db"):
        with pytest.raises(PersistError, match="^database error: database is locked$"):
            FileCheckpointStore(str(tmp_path / name))
    # another process still finds the file locked, and the first store works on
    assert python_child(f"PATH = {str(path)!r}\n" + LOCK_PROBE).stdout.strip() == "database is locked"
    await first.save(cp(name="after"))
    assert (await first.load(RUN_ID)).workflow_name == "after"
    del first
    assert python_child(f"PATH = {str(path)!r}\n" + LOCK_PROBE).stdout.strip() == "free"
    assert (await FileCheckpointStore(str(tmp_path / "alias.db")).load(RUN_ID)).workflow_name == "after"


# Writers that die where they stand: each child leaves the file with its rollback journal beside it.
KILLED_WRITERS = {
    # a store killed after its saves (SQLite keeps the journal of a connection that locks the file)
    "store-between-saves": """
        import asyncio, os, signal
        from drovik import FileCheckpointStore, WorkflowCheckpoint
        async def main():
            store = FileCheckpointStore(PATH)
            for _ in range(2):
                await store.save(WorkflowCheckpoint("w", run_id=RUN_ID, state={"pad": "x" * 100000}))
            os.kill(os.getpid(), signal.SIGKILL)
        asyncio.run(main())
    """,
    # a writer killed inside its transaction, with part of the new value already in the file
    "inside-a-transaction": """
        import os, signal, sqlite3
        db = sqlite3.connect(PATH, isolation_level=None)
        db.execute("PRAGMA cache_size=1")
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE checkpoints SET value = ?", (b"torn" * 500000,))
        assert os.path.getsize(PATH + "-journal") > 0
        os.kill(os.getpid(), signal.SIGKILL)
    """,
}


@pytest.mark.parametrize("writer", sorted(KILLED_WRITERS))
async def test_file_store_recovers_and_removes_what_a_killed_writer_left(tmp_path, python_child, writer):
    path = tmp_path / "cp.db"
    journal = tmp_path / "cp.db-journal"
    saved = cp(state={"pad": "x" * 100000})
    first = FileCheckpointStore(str(path))
    await first.save(saved)
    del first
    died = python_child(f"PATH = {str(path)!r}\nRUN_ID = {RUN_ID!r}\n" + textwrap.dedent(KILLED_WRITERS[writer]),
                        check=False)
    assert died.returncode == -9, died.stderr
    assert journal.exists()
    # a store that only reads finds the last committed entry and leaves no journal behind, open or dropped
    reader = FileCheckpointStore(str(path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cp.db"]
    assert [c.run_id for c in await reader.list()] == [RUN_ID]
    assert (await reader.load(RUN_ID)).state["pad"] == "x" * 100000
    del reader
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cp.db"]
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


async def drop_a_store_mid_save(path, checkpoint):
    """Opens a store on `path`, cancels its save of `checkpoint` while the save's transaction runs (it starts at
    the call), and lets go of the store at once."""
    store = FileCheckpointStore(path)
    saving = asyncio.ensure_future(store.save(checkpoint))
    await asyncio.sleep(0)
    saving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await saving
    del store, saving


async def test_file_store_cancelled_in_its_transaction_leaves_the_file_to_the_next_store(tmp_path):
    # The save is cancelled while its transaction runs (it starts at the call): the store dropped at once, a new
    # store on the file waits for that transaction to end instead of finding the file held.
    path = str(tmp_path / "cp.db")
    big = cp(state={"s": ["x" * (1 << 20)] * 20})
    for trial in range(5):
        await drop_a_store_mid_save(path, big)
        again = FileCheckpointStore(path)
        await again.save(cp(name=f"after{trial}"))
        assert (await again.load(RUN_ID)).workflow_name == f"after{trial}"
        del again


OPEN_ON_CUE = textwrap.dedent("""
    import sys
    from drovik import FileCheckpointStore, PersistError
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        store = FileCheckpointStore(sys.argv[1])
        print("opened", flush=True)
    except PersistError as e:
        print(e, flush=True)
    sys.stdin.read()  # holds the store until told to end
""")


def test_file_store_processes_opening_one_file_at_once_leave_it_to_one(tmp_path):
    for attempt in range(8):
        path = str(tmp_path / f"cp{attempt % 2}.db")  # a new file, then one that exists
        children = [subprocess.Popen([sys.executable, "-c", OPEN_ON_CUE, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True) for _ in range(3)]
        try:
            assert [child.stdout.readline() for child in children] == ["ready\n"] * 3
            for child in children:
                child.stdin.write("go\n")
                child.stdin.flush()
            told = sorted(child.stdout.readline().strip() for child in children)
        finally:
            for child in children:
                child.stdin.close()
                child.wait(timeout=60)
                child.stdout.close()
        assert told == ["database error: database is locked"] * 2 + ["opened"], attempt


async def test_file_store_cancelled_in_its_transaction_leaves_the_file_to_another_process(tmp_path):
    # As in this process: a store in another process, opened while the dropped store's cancelled save still runs,
    # waits for that save to end instead of finding the file held.
    path = str(tmp_path / "cp.db")
    big = cp(state={"s": ["x" * (1 << 20)] * 128})
    for trial in range(2):
        child = subprocess.Popen([sys.executable, "-c", OPEN_ON_CUE, path], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            await drop_a_store_mid_save(path, big)
            child.stdin.write("go\n")
            child.stdin.flush()
            told = child.stdout.readline().strip()
        finally:
            child.stdin.close()
            child.wait(timeout=60)
            child.stdout.close()
        assert told == "opened", trial


@pytest.mark.parametrize("where", ["missing/dir/cp.db", "", "is_a_dir", "not_a_db"])
def test_file_store_construction_faults(tmp_path, where):
    (tmp_path / "is_a_dir").mkdir()
    (tmp_path / "not_a_db").write_bytes(b"this is not a database file, not at all" * 50)
    with pytest.raises(PersistError, match="^database error: "):
        FileCheckpointStore(str(tmp_path / where) if where else str(tmp_path / "a\0b"))


@pytest.mark.parametrize("name", [":memory:", "file:cp.db", "file:cp.db?mode=memory", "file::memory:?cache=shared"])
async def test_file_store_keeps_its_entries_in_the_file_of_any_name(tmp_path, monkeypatch, name):
    """Names that SQLite would read as a URI or as a database in memory are file names like any other."""
    monkeypatch.chdir(tmp_path)
    store = FileCheckpointStore(name)
    await store.save(cp())
    del store
    assert [p.name for p in tmp_path.iterdir()] == [name]
    assert [c.run_id for c in await FileCheckpointStore(str(tmp_path / name)).list()] == [RUN_ID]


@pytest.mark.parametrize("target", ["cp.db", "volume/cp.db", "../elsewhere/cp.db"])
async def test_file_store_through_a_link_to_a_file_not_made_yet(tmp_path, target):
    """A path that is a symbolic link to a file that does not exist yet makes the file, as opening it does."""
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / "link.db"
    (link.parent / target).parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target)
    store = FileCheckpointStore(str(link))
    await store.save(cp())
    assert (link.parent / target).is_file() and link.is_symlink()
    with pytest.raises(PersistError, match="^database error: database is locked$"):
        FileCheckpointStore(str(link.parent / target))  # the same file by its own name
    del store
    assert [c.run_id for c in await FileCheckpointStore(str(link.parent / target)).list()] == [RUN_ID]


async def test_file_store_reads_json_entries_and_reports_damaged_ones(tmp_path):
    path = tmp_path / "cp.db"
    store = FileCheckpointStore(str(path))
    del store  # creates the table and releases the file
    good, bad = uuid.UUID(RUN_ID), uuid.uuid4()
    as_json = ('{"workflow_name":"ext","run_id":"%s","timestamp":"2025-03-01T10:00:00Z","state":{"a":1},'
               '"pending_events":[{"event_type":"e","data":null}],"metadata":{}}' % RUN_ID)
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO checkpoints VALUES (?, ?)", (good.bytes, as_json.encode()))
        db.execute("INSERT INTO checkpoints VALUES (?, ?)", (bad.bytes, b"\x01garbage"))
    db.close()
    store = FileCheckpointStore(str(path))
    loaded = await store.load(RUN_ID)
    assert (loaded.workflow_name, loaded.state, loaded.pending_events[0].data) == ("ext", {"a": 1}, None)
    with pytest.raises(PersistError, match="^serialization error: "):
        await store.load(str(bad))
    # a listing fails as a whole, naming the damaged entry
    with pytest.raises(PersistError, match=f"^serialization error: .*{bad}"):
        await store.list()
    await store.delete(str(bad))
    assert [c.run_id for c in await store.list()] == [RUN_ID]


# Values that neither decoder takes: bytes of no form, an empty value, MessagePack cut short, JSON of another shape.
DAMAGED_VALUES = [b"\x01garbage", b"", b"\x86\xadworkflow_name\xa4de", b'{"workflow_name": 1}', b"[]"]


@pytest.mark.parametrize("value", DAMAGED_VALUES, ids=["garbage", "empty", "cut-msgpack", "bad-json", "empty-array"])
@pytest.mark.parametrize("kind", ["file", "valkey"])
async def test_a_damaged_entry_and_the_read_paths_of_each_store(kind, value, tmp_path, request):
    """One of four entries overwritten with a value that does not decode: load of it fails in both stores; a file
    store's listing fails naming it (no partial list), while a Valkey listing (a server shared with other
    programs) leaves it out; the other entries load."""
    ids = [str(uuid.uuid4()) for _ in range(4)]
    bad = ids[2]
    if kind == "file":
        path = tmp_path / "cp.db"
        store = FileCheckpointStore(str(path))
        for i, run_id in enumerate(ids):
            await store.save(cp(run_id=run_id, timestamp=f"2025-03-01T10:00:0{i}Z"))
        del store  # releases the file for the write behind the store's back
        with sqlite3.connect(path) as db:
            assert db.execute("UPDATE checkpoints SET value = ? WHERE key = ?",
                              (value, uuid.UUID(bad).bytes)).rowcount == 1
        db.close()
        store = FileCheckpointStore(str(path))
    else:
        resp = request.getfixturevalue("resp")
        store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{request.getfixturevalue('valkey')}")
        for i, run_id in enumerate(ids):
            await store.save(cp(run_id=run_id, timestamp=f"2025-03-01T10:00:0{i}Z"))
        resp("SET", "drovik:checkpoint:" + bad, value)
    with pytest.raises(PersistError, match="^serialization error: ") as load_error:
        await store.load(bad)
    good = [run_id for run_id in reversed(ids) if run_id != bad]  # newest first
    for run_id in good:
        assert (await store.load(run_id)).run_id == run_id
    if kind == "file":
        for _ in range(2):  # and again: the entry stays damaged until it is replaced or removed
            with pytest.raises(PersistError) as list_error:
                await store.list()
            assert str(list_error.value) == f"{load_error.value} (checkpoint entry of run id {bad})"
        await store.save(cp(run_id=bad, timestamp="2025-03-01T09:00:00Z"))
        assert [c.run_id for c in await store.list()] == good + [bad]
    else:
        assert [c.run_id for c in await store.list()] == good


async def test_file_store_orders_equal_timestamps_by_run_id_bytes(tmp_path):
    store = FileCheckpointStore(str(tmp_path / "cp.db"))
    ids = sorted(str(uuid.uuid4()) for _ in range(5))
    for run_id in reversed(ids):
        await store.save(cp(run_id=run_id))
    assert [c.run_id for c in await store.list()] == ids


async def test_file_store_stores_the_documented_bytes(tmp_path):
    path = tmp_path / "cp.db"
    store = FileCheckpointStore(str(path))
    await store.save(WorkflowCheckpoint("demo", run_id=str(uuid.UUID(int=0)), timestamp="1970-01-01T00:00:00Z"))
    del store
    with sqlite3.connect(path) as db:
        (key, value), = db.execute("SELECT key, value FROM checkpoints").fetchall()
    db.close()
    assert key == bytes(16)
    want = (b"\x86\xadworkflow_name\xa4demo\xa6run_id\xc4\x10" + bytes(16) + b"\xa9timestamp\xb41970-01-01T00:00:00Z"
            b"\xa5state\x80\xaepending_events\x90\xa8metadata\x80")
    assert value == want and len(value) == 109


class OtherDict(dict):
    """A dict of another type: a checkpoint of it makes its values into the record's own values one by one."""


class Colour(int):
    pass


def nested(levels):
    v = 1
    for _ in range(levels):
        v = [v]
    return v


PLAIN_VALUES = [
    0, 127, 128, 255, 256, 65535, 65536, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -1, -32, -33, -129, -2**31 - 1,
    -2**63, -2**63 - 1, 0.5, -0.0, 1e300, float("nan"), float("-inf"), True, False, None, "", "a" * 31, "a" * 32,
    "\u00fc" * 200, "\u4e2d\u6587 \U0001f389", "\ud800", (1, "2"), [], {}, {"b": 1, "a": 2, "\u00e4": 3, "A": 4, "": 5},
    {f"k{i:02}": i for i in range(20, 0, -1)}, list(range(20)), [{"id": i, "t": "x"} for i in range(5)] + [{"t": "y", "id": 9}],
    nested(63), nested(200), Colour(3), {1: "x"}, {"o": object()}, OtherDict(a=1),
]


@pytest.mark.parametrize("value", PLAIN_VALUES, ids=range(len(PLAIN_VALUES)))
async def test_a_checkpoint_of_plain_data_stores_what_its_values_would(tmp_path, value):
    # A checkpoint of plain data is written straight into its stored form: the bytes must be those that the record
    # made of its values first gives (a state of another dict type takes that way), and it must read back alike.
    def made(state_type):
        state = state_type({"v": value, "list": [value], "z": {"v": value}})
        return cp(state=state, metadata={"m": value}, pending_events=[{"event_type": "e", "data": value}])

    outcomes = []
    for state_type in (dict, OtherDict):
        try:
            c = made(state_type)
        except Exception as e:  # noqa: BLE001 (both ways must fail alike)
            outcomes.append((type(e), str(e)))
            continue
        path = tmp_path / f"{state_type.__name__}.db"
        store = FileCheckpointStore(str(path))
        await store.save(c)
        loaded = await store.load(RUN_ID)
        del store
        with sqlite3.connect(path) as db:
            (stored,), = db.execute("SELECT value FROM checkpoints").fetchall()
        db.close()
        assert same(loaded, c)
        outcomes.append((stored, repr(c.state), repr(c.metadata)))
    assert outcomes[0] == outcomes[1]


async def test_a_checkpoint_of_plain_data_is_the_same_to_every_store(tmp_path, request):
    # A checkpoint written straight into its stored form reads back the same from the file and Valkey stores, saved
    # by the caller or through the engine (which hands a Python store the record), read before the save or not.
    request.getfixturevalue("resp")
    valkey = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{request.getfixturevalue('valkey')}")
    state = {"records": [{"id": i, "title": "\u00dcn\u00efc\u00f6d\u00e9 \U0001f389", "score": i / 3} for i in range(40)]}
    for read_first in (False, True):
        for target in (FileCheckpointStore(str(tmp_path / f"{read_first}.db")), valkey, MemoryStore()):
            c = cp(state=state, metadata={"m": 1})
            if read_first:
                assert c.state == state and c.metadata == {"m": 1}
            if not isinstance(target, MemoryStore):
                await target.save(c)
                got = await target.load(RUN_ID)
                assert same(got, c) and got.state == state
            loaded, _, _ = await helpers().checkpoint_store_round_trip(target, c)
            assert same(loaded, c) and loaded.state == state and loaded.metadata == {"m": 1}


# ---- the Valkey store ---------------------------------------------------------------------------------------


async def test_valkey_keys_expiry_and_damaged_entries(valkey, resp):
    url = f"redis://127.0.0.1:{valkey}"
    plain = await ValkeyCheckpointStore.connect(url)
    expiring = await ValkeyCheckpointStore.connect(url, ttl_seconds=86400)
    assert (plain.ttl_seconds, expiring.ttl_seconds) == (None, 86400)
    assert repr(plain) == "ValkeyCheckpointStore(...)"
    key = "drovik:checkpoint:" + RUN_ID
    await expiring.save(cp(run_id=RUN_ID.upper()))
    assert resp("KEYS", "*") == [key.encode()] and len(key) == 54
    assert 0 < resp("TTL", key) <= 86400
    await plain.save(cp())
    assert resp("TTL", key) == -1  # a save without expiry makes the key persistent again
    # a value that is no checkpoint is skipped by a listing and refused by a load
    other = str(uuid.uuid4())
    resp("SET", "drovik:checkpoint:" + other, "x")
    assert [c.run_id for c in await plain.list()] == [RUN_ID]
    with pytest.raises(PersistError, match="^serialization error: "):
        await plain.load(other)
    # a value of another type makes the listing fail
    resp("HSET", "drovik:checkpoint:" + str(uuid.uuid4()), "f", "v")
    with pytest.raises(PersistError, match="^redis error: "):
        await plain.list()


LIST_IN_CHILD = textwrap.dedent("""
    import asyncio
    from drovik import ValkeyCheckpointStore
    async def main():
        store = await ValkeyCheckpointStore.connect(URL)
        print(len(await store.list()))
    asyncio.run(main())
""")


def test_valkey_warning_of_a_foreign_key_cannot_act_on_the_terminal(valkey, resp, python_child):
    """A key under the prefix is written by whoever shares the server: its warning line carries it escaped."""
    resp("SET", b"drovik:checkpoint:\x1b[2J\x1b]0;owned\x07\nFAKE line\r\xff\xc2\x9b\t\xc3\xa9", "x")
    child = python_child(f"URL = 'redis://127.0.0.1:{valkey}'\n" + LIST_IN_CHILD,
                         env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    assert child.stdout == "0\n"
    line, = child.stderr.splitlines()
    assert line.endswith(" WARN drovik_persist::valkey: skipping malformed checkpoint entry "
                         "key=drovik:checkpoint:\\x1b[2J\\x1b]0;owned\\x07\\nFAKE line\\r\\xff\\u{9b}\té "
                         "error=expected value at line 1 column 1"), line


async def test_valkey_list_follows_the_cursor(valkey, resp):
    store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}")
    ids = [str(uuid.uuid4()) for _ in range(250)]
    for i, run_id in enumerate(ids):
        await store.save(cp(run_id=run_id, timestamp=f"2025-03-01T10:{i // 60:02d}:{i % 60:02d}Z"))
    resp("SET", "unrelated", "1")
    assert [c.run_id for c in await store.list()] == list(reversed(ids))


def complete_resp_commands(buf):
    """The complete RESP commands at the start of `buf`, each the list of its arguments, and the bytes after them."""
    commands = []
    while True:
        parts = buf.split(b"\r\n")
        if not parts[0].startswith(b"*") or len(parts) < 2 + 2 * int(parts[0][1:]):
            return commands, buf
        n = int(parts[0][1:])
        commands.append(parts[2:2 + 2 * n:2])
        buf = b"\r\n".join(parts[1 + 2 * n:])


class RepeatingScan:
    """A loopback RESP server holding three checkpoints whose SCAN reports the second one on both of its pages, as a
    server does whose key table is resized during the scan."""

    def __init__(self):
        self.ids = sorted(str(uuid.uuid4()) for _ in range(3))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _bulk(b):
        return b"$%d\r\n%s\r\n" % (len(b), b)

    def _answer(self, args):
        if args[0].upper() == b"SCAN":
            cursor, keys = (b"5", self.ids[:2]) if args[1] == b"0" else (b"0", self.ids[1:])
            return b"*2\r\n" + self._bulk(cursor) + b"*%d\r\n" % len(keys) + b"".join(
                self._bulk(b"drovik:checkpoint:" + k.encode()) for k in keys)
        run_id = args[1].decode().rsplit(":", 1)[1]
        stamp = "2025-03-01T10:0%d:00Z" % self.ids.index(run_id)
        return self._bulk(('{"workflow_name": "w", "run_id": "%s", "timestamp": "%s", "state": {}, '
                           '"pending_events": [], "metadata": {}}' % (run_id, stamp)).encode())

    def _serve(self):
        conn, _ = self.listener.accept()
        buf = b""
        with conn:
            while True:
                commands, buf = complete_resp_commands(buf)
                for args in commands:
                    conn.sendall(self._answer(args))
                data = conn.recv(65536)
                if not data:
                    return
                buf += data

    def close(self):
        self.listener.close()


async def test_valkey_list_keeps_a_key_the_scan_reports_twice():
    # Every key the scan reports is read and listed, as often as it is reported.
    server = RepeatingScan()
    try:
        store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{server.port}")
        listed = await asyncio.wait_for(store.list(), 60)
        assert [c.run_id for c in listed] == [server.ids[2], server.ids[1], server.ids[1], server.ids[0]]
    finally:
        server.close()


async def test_valkey_connect_faults(valkey):
    with pytest.raises(ValueError, match="ttl_seconds must be at least 1"):
        ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}", ttl_seconds=0)
    with pytest.raises(OverflowError):
        ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}", ttl_seconds=-1)
    # The server adds the expiry to its clock in milliseconds within 64 bits: a longer one it refuses on every save.
    longest = 9223118634553975
    with pytest.raises(OverflowError, match=f"^ttl_seconds is too large \\(at most {longest} seconds\\)$"):
        ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}", ttl_seconds=longest + 1)
    await (await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}", ttl_seconds=longest)).save(cp())
    with pytest.raises(TypeError):
        ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}", ttl_seconds="1")
    # A URL that cannot be encoded as UTF-8 is refused as such before anything connects.
    with pytest.raises(UnicodeEncodeError):
        ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{valkey}/\ud800")
    for url in ("not a url", "http://127.0.0.1:1", f"redis://127.0.0.1:{free_port()}"):
        with pytest.raises(PersistError, match="^redis error: "):
            await ValkeyCheckpointStore.connect(url)


class SilentServer:
    """A loopback server that accepts connections and reads them, answering "+OK" to every SET only once
    `answer_after` of them have arrived on a connection (never, by default)."""

    def __init__(self, answer_after=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.answer_after = answer_after
        self.accepted = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.05)
        conns = []
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
                self.accepted += 1
                conn.settimeout(0.05)
                conns.append([conn, b"", False])
            except socket.timeout:
                pass
            for entry in conns:
                try:
                    entry[1] += entry[0].recv(65536)
                except (socket.timeout, OSError):
                    pass
                sets = entry[1].count(b"\r\n$3\r\nSET\r\n")
                if self.answer_after is not None and not entry[2] and sets >= self.answer_after:
                    entry[0].sendall(b"+OK\r\n" * sets)
                    entry[2] = True
        for entry in conns:
            entry[0].close()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


@pytest.fixture
def silent_server():
    servers = []

    def start(answer_after=None):
        servers.append(SilentServer(answer_after))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


async def test_valkey_stalled_server_fails_every_operation(silent_server):
    server = silent_server()
    store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{server.port}?timeout=0.2")
    calls = [store.save(cp()), store.load(RUN_ID), store.list(), store.delete(RUN_ID)]
    # The bound here only keeps a regression from hanging the suite.
    results = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 60)
    # A write that got no reply may have been carried out all the same: its error does not pass for "not saved".
    for outcome, note in zip(results, [" (the SET was sent: the server may have carried it out)", "", "",
                                       " (the DEL was sent: the server may have carried it out)"]):
        assert isinstance(outcome, PersistError)
        assert str(outcome) == "redis error: no reply from the server within 200ms" + note
    with pytest.raises(PersistError, match=r"^redis error: no reply from the server within 200ms \(the SET was sent"):
        await asyncio.wait_for(store.save(cp()), 60)  # connects afresh, and is bounded again
    assert server.accepted == 2
    for query in ("?password=secret&connect_timeout=0.2", "/2?connect_timeout=0.2"):
        with pytest.raises(PersistError, match="^redis error: no reply from the server within 200ms$"):
            await asyncio.wait_for(ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{server.port}{query}"), 60)
    for bad in ("timeout=0", "timeout=-1", "timeout=soon", "connect_timeout=nan"):
        with pytest.raises(PersistError, match="^redis error: Redis URL did not parse - InvalidClientConfig$"):
            await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{server.port}?{bad}")


class RestartingServer:
    """A loopback RESP server that closes its first connection once it has answered `cut_after`, as a server
    does that restarts in the middle of an operation; later connections stand for the restarted server. It
    holds three checkpoints: on the first connection a SCAN from cursor 0 gives one key and cursor 7; on the
    restarted server the key table is laid out anew, so cursor 7 is past every key there. It notes a MULTI that
    reaches it on a connection where no WATCH came first."""

    def __init__(self, cut_after):
        self.ids = [str(uuid.uuid4()) for _ in range(3)]
        self.cut_after = cut_after
        self.unwatched = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _bulk(b):
        return b"$%d\r\n%s\r\n" % (len(b), b)

    def _answer(self, args, first, watched):
        name = args[0].upper()
        if name == b"SCAN":
            keys = [] if args[1] == b"7" else self.ids[:1] if first else self.ids
            more = b"7" if first and args[1] == b"0" else b"0"
            return b"*2\r\n" + self._bulk(more) + b"*%d\r\n" % len(keys) + b"".join(
                self._bulk(b"drovik:checkpoint:" + k.encode()) for k in keys)
        if name == b"GET" and args[1].startswith(b"drovik:checkpoint:"):
            text = ('{"workflow_name": "w", "run_id": "%s", "timestamp": "2025-03-01T10:00:00Z", "state": {}, '
                    '"pending_events": [], "metadata": {}}' % args[1].decode().rsplit(":", 1)[1])
            return self._bulk(text.encode())
        if name == b"GET":
            return b"$-1\r\n"
        if name == b"SMEMBERS":  # the memory store's ids: one entry, which the restarted server no longer has
            return b"*1\r\n" + self._bulk(b"e")
        if name == b"MGET":
            return b"*%d\r\n" % (len(args) - 1) + b"$-1\r\n" * (len(args) - 1)
        if name == b"MULTI":
            self.unwatched += not watched
            return b"+OK\r\n"
        if name == b"EXEC":
            return b"*0\r\n"
        return b"+OK\r\n" if name in (b"WATCH", b"UNWATCH") else b"+QUEUED\r\n"

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn, self.connections == 1), daemon=True).start()

    def _serve(self, conn, first):
        buf, watched = b"", False
        with conn:
            while True:
                commands, buf = complete_resp_commands(buf)
                for args in commands:
                    watched = watched or args[0].upper() == b"WATCH"
                    conn.sendall(self._answer(args, first, watched))
                    if first and args[0].upper() == self.cut_after:
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                buf += data

    def close(self):
        # Closing alone would leave the accepting thread waiting in accept for ever; a shut-down listener wakes it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


async def scan_cut_after_its_first_page(server):
    store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{server.port}")
    with pytest.raises(PersistError, match="^redis error: "):
        await asyncio.wait_for(store.list(), 60)
    # the store itself goes on, on a new connection
    assert sorted(c.run_id for c in await asyncio.wait_for(store.list(), 60)) == sorted(server.ids)


async def transaction_cut_after_its_watch(server):
    memory = drovik.Memory.local(drovik.ValkeyBackend(f"redis://127.0.0.1:{server.port}/?timeout=5"))
    with pytest.raises(drovik.MemoryError, match="^backend error: Valkey put error: "):
        await asyncio.wait_for(memory.add("e", "some text", None), 60)
    assert server.unwatched == 0


async def memory_listing_cut_after_its_ids(server):
    memory = drovik.Memory.local(drovik.ValkeyBackend(f"redis://127.0.0.1:{server.port}/?timeout=5"))
    with pytest.raises(drovik.MemoryError, match="^backend error: Valkey list/mget error: "):
        await asyncio.wait_for(memory.search_local("some text"), 60)


@pytest.mark.parametrize("cut_after, operation", [
    # The later pages and the reads of a listing go only on the connection that answered its first page: on a
    # new one the cursor would walk another key table, and the listing would leave entries out without an error.
    (b"SCAN", scan_cut_after_its_first_page),
    # A memory entry's transaction goes only on the connection of its WATCH, never unwatched on a new one.
    (b"GET", transaction_cut_after_its_watch),
    # The memory store reads the entries of its ids on the connection that gave the ids.
    (b"SMEMBERS", memory_listing_cut_after_its_ids),
], ids=["checkpoint-listing", "memory-transaction", "memory-listing"])
async def test_valkey_commands_that_belong_together_do_not_cross_to_a_connection_opened_again(cut_after, operation):
    for _ in range(20):
        server = RestartingServer(cut_after)
        try:
            await operation(server)
        finally:
            server.close()


async def test_valkey_url_errors_name_the_fault():
    for url, text in (("x", "Redis URL did not parse"), ("ftp://host", "URL provided is not a redis URL"),
                      ("redis://", "Missing hostname"), ("redis://host/x", "Invalid database number")):
        with pytest.raises(PersistError) as caught:
            await ValkeyCheckpointStore.connect(url)
        assert str(caught.value) == f"redis error: {text} - InvalidClientConfig", url


async def test_valkey_commands_are_pipelined(silent_server):
    # A server that answers only once three commands have arrived: sent one at a time, they would stall.
    server = silent_server(answer_after=3)
    store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{server.port}?timeout=30")
    saves = (store.save(cp(run_id=str(uuid.uuid4()))) for _ in range(3))
    assert await asyncio.wait_for(asyncio.gather(*saves), 60) == [None] * 3


async def test_valkey_error_reply_of_a_server_that_drops_a_command_being_written():
    # The server refuses a value over its bulk length limit with an error reply and closes the connection while
    # the rest of the command is still on its way: the save fails with that reply, and the store goes on.
    with redis_server("--proto-max-bulk-len", "1mb") as port:
        store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{port}")
        for trial in range(5):
            with pytest.raises(PersistError, match="^redis error: ERR Protocol error: invalid bulk length$"):
                await asyncio.wait_for(store.save(cp(state={"s": "x" * (8 << 20)})), 60)
            await store.save(cp(name=f"small{trial}"))
            assert [c.workflow_name for c in await store.list()] == [f"small{trial}"]


class SlowReader:
    """A loopback server that takes a SET in slowly at first (a quarter MiB every 50 ms for its first 12 MiB, as
    over a slow link), then at once, and answers "+OK" once the whole command has arrived."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            got, need = bytearray(), None
            while need is None or len(got) < need:
                if len(got) < 12 << 20:
                    time.sleep(0.05)
                data = conn.recv(1 << 18)
                if not data:
                    return
                got += data
                if need is None and got.count(b"\r\n") >= 6:  # *3, $3, SET, $54, the key, $n
                    header = got.split(b"\r\n", 6)
                    need = len(b"\r\n".join(header[:6])) + 2 + int(header[5][1:]) + 2
            conn.sendall(b"+OK\r\n")

    def close(self):
        self.listener.close()
        self.thread.join(60)


async def test_valkey_reply_bound_counts_from_the_end_of_a_long_write():
    # Writing the command takes several times the reply bound while the server keeps taking its bytes: the bound
    # counts from the end of the write, so the save succeeds.
    server = SlowReader()
    try:
        store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{server.port}?timeout=1")
        assert await asyncio.wait_for(store.save(cp(state={"s": "x" * (16 << 20)})), 60) is None
    finally:
        server.close()


def available_gib():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:")) / (1 << 20)


# A save of such a checkpoint holds a few copies of it on the way (about 3 GiB at its peak).
@pytest.mark.skipif(available_gib() < 8, reason="needs 8 GiB of available memory")
@pytest.mark.parametrize("kind, mib, message", [
    # A Valkey string holds 512 MiB. A server whose limit was raised would store a longer one, which no read
    # could take back: load() of it and every list() would fail for as long as the key stays.
    ("valkey", 513, r"^redis error: value of \d+ bytes is over the 512 MiB limit of one Valkey string$"),
    # The database takes values of up to 10^9 bytes.
    ("file", 954, "^database error: string or blob too big$"),
])
async def test_a_checkpoint_too_large_for_the_store_is_refused_and_the_store_keeps_working(kind, mib, message,
                                                                                          tmp_path):
    chunk = "x" * (1 << 20)  # the state holds the one string many times: little memory on the Python side
    with redis_server("--proto-max-bulk-len", "2gb") as port:
        if kind == "valkey":
            store = await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{port}")
        else:
            store = FileCheckpointStore(str(tmp_path / "cp.db"))
        small = cp(name="small")
        await store.save(small)
        big = WorkflowCheckpoint("big", state={"s": [chunk] * mib})
        with pytest.raises(PersistError, match=message):
            await store.save(big)
        assert await store.load(big.run_id) is None
        assert [c.workflow_name for c in await store.list()] == ["small"]

# ---- across processes ---------------------------------------------------------------------------------------

WORKFLOW = textwrap.dedent("""
    import asyncio, json, os, sys
    import drovik
    from drovik import Event, FileCheckpointStore, StopEvent, Workflow, WorkflowCheckpoint, WorkflowSnapshot, step

    gate = asyncio.Event()
    started = asyncio.Event()

    @step
    async def begin(ctx, ev):
        ctx.set("base", ev.n * 10)
        started.set()
        await gate.wait()
        return Event("mid", n=ev.n + 1)

    @step(accepts=["mid"])
    async def finish(ctx, ev):
        return StopEvent(result={"base": ctx.get("base"), "n": ev.n})

    STEPS = [begin, finish]

    def finish_process(coro):
        # The child leaves without interpreter finalisation: the run time's worker threads may still wake up
        # while the interpreter shuts down, which is a separate matter from what these children check.
        asyncio.run(coro)
        sys.stdout.flush()
        os._exit(0)
""")

PAUSE_AND_SAVE = WORKFLOW + textwrap.dedent("""
    async def main(path):
        handler = await Workflow("gated", STEPS).run(n=ARGS[1])
        await started.wait()
        await handler.pause()
        gate.set()
        for _ in range(500):
            text = await handler.snapshot()
            snap = WorkflowSnapshot.from_json(text)
            if any(p["event_type"] == "mid" for p in snap.pending_events()):
                break
            await asyncio.sleep(0.01)
        await handler.abort()
        store = FileCheckpointStore(path)
        await store.save(WorkflowCheckpoint(snap.workflow_name, run_id=snap.run_id,
                                            metadata={"snapshot": text}))
        print(snap.run_id)

    finish_process(main(ARGS[0]))
""")

LOAD_AND_RESUME = WORKFLOW + textwrap.dedent("""
    async def main(path, run_id):
        gate.set()
        store = FileCheckpointStore(path)
        checkpoint = await store.load(run_id)
        handler = await Workflow.resume(checkpoint.metadata["snapshot"], STEPS)
        print(json.dumps((await handler.result()).result))

    finish_process(main(ARGS[0], ARGS[1]))
""")

UNINTERRUPTED = WORKFLOW + textwrap.dedent("""
    async def main():
        gate.set()
        handler = await Workflow("gated", STEPS).run(n=ARGS[0])
        print(json.dumps((await handler.result()).result))

    finish_process(main())
""")


def test_a_run_saved_by_one_process_is_resumed_by_another(tmp_path, python_child):
    path = str(tmp_path / "runs.db")

    def child(code, *args):
        return python_child(f"ARGS = {list(args)!r}\n" + code).stdout.strip()

    run_id = child(PAUSE_AND_SAVE, path, 5)
    assert uuid.UUID(run_id)
    assert child(LOAD_AND_RESUME, path, run_id) == child(UNINTERRUPTED, 5) == '{"base": 50, "n": 6}'
