"""Context state: the storage forms of Context.set/get, typed state objects, StateValue and BytesWrapper."""
import asyncio
import dataclasses
import enum
import hashlib
import hmac
import json
import math
import pickle
import threading

import pytest

import drovik
from drovik import CallbackFieldStore, DrovikState, StateValue, StopEvent, Workflow, step
from private_helpers import helpers


async def in_step(body):
    """Runs body(ctx) inside a plain step of a fresh run and returns what it returned."""
    out = {}

    @step
    def only(ctx, ev):
        out["value"] = body(ctx)
        return StopEvent(result=None)

    await (await Workflow("w", [only]).run()).result()
    return out["value"]


class Point:
    """A module-level class: its instances pickle."""

    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return isinstance(other, Point) and other.x == self.x


@dataclasses.dataclass
class Conn(DrovikState):
    a: int = 0
    conn: object = None

    def restore(self):
        self.restored = True


@dataclasses.dataclass
class Outer(DrovikState):
    inner: object = None
    tag: str = ""


class Plain:
    created = 0

    def __new__(cls, *args):
        Plain.created += 1
        return super().__new__(cls)


CALLS = []


def record_call(*args):
    CALLS.append(args)


class Exploit:
    """Unpickling this runs record_call: pickled data from outside must never get that far."""

    def __reduce__(self):
        return (record_call, ("unpickled",))


# ---- storage forms --------------------------------------------------------------------------------------


async def test_values_read_back_in_the_form_they_were_stored():
    lock = threading.Lock()
    local_cls = type("Local", (), {})
    unpicklable = local_cls()
    cases = [
        ("tuple", (1, 2), [1, 2]),
        ("int keys", {1: "a"}, {"1": "a"}),
        ("bytearray", bytearray(b"ab"), b"ab"),
        ("empty bytes", b"", b""),
        ("set", {1, 2}, {1, 2}),
        ("dict with bytes", {"b": b"\x00"}, {"b": b"\x00"}),
        ("beyond 64 bits", 2**70, float(2**70)),
        ("beyond float", 10**400, 10**400),
        ("module class", Point(3), Point(3)),
    ]

    def body(ctx):
        got = {}
        for name, value, _ in cases:
            ctx.set(name, value)
            got[name] = ctx.get(name)
        ctx.set("nan", math.nan)
        ctx.set("lock", lock)
        ctx.set("local", unpicklable)
        point = Point(1)
        ctx.set("point", point)
        extra = {
            "nan": ctx.get("nan", "dflt"),
            "lock": ctx.get("lock") is lock and ctx.session.get("lock") is lock,
            "local": ctx.get("local") is unpicklable,
            "point distinct": ctx.get("point") is not point,
            "point bytes": ctx.get_bytes("point", b"d"),
            "empty get_bytes": ctx.get_bytes("empty bytes"),
        }
        return got, extra

    got, extra = await in_step(body)
    for name, _, expected in cases:
        assert got[name] == expected, name
        assert type(got[name]) is type(expected), name
    assert extra == {"nan": "dflt", "lock": True, "local": True, "point distinct": True,
                     "point bytes": b"d", "empty get_bytes": b""}


LOCK = threading.Lock()
TIER_VALUES = [
    ("json", 1),
    ("bytes", b"raw"),
    ("pickled", {1, 2}),
    ("live", LOCK),
    ("typed", Conn(a=5)),
]


@pytest.mark.parametrize("first_name, first", TIER_VALUES)
@pytest.mark.parametrize("second_name, second", TIER_VALUES)
async def test_the_last_write_wins_across_storage_forms(first_name, first, second_name, second):
    def body(ctx):
        ctx.set("k", first)
        ctx.set("k", second)
        again = ctx.get("k")
        ctx.state["k"] = first
        return again, ctx.get("k"), ctx.get_bytes("k")

    last, back, raw = await in_step(body)
    for got, want in ((last, second), (back, first)):
        if isinstance(want, Conn):
            assert isinstance(got, Conn) and got.a == want.a
        elif want is LOCK:
            assert got is LOCK
        else:
            assert got == want
    assert raw == (first if first_name == "bytes" else None)


async def test_set_bytes_replaces_a_typed_object_and_a_live_value():
    def body(ctx):
        ctx.set("t", Conn(a=1, conn=LOCK))
        ctx.set_bytes("t", b"x")
        ctx.set("l", LOCK)
        ctx.state.set_bytes("l", b"y")
        return ctx.get("t"), ctx.get("t.a"), ctx.get("t.conn"), ctx.get("l"), ctx.session.get("l")

    assert await in_step(body) == (b"x", None, None, b"y", None)


async def test_session_objects_are_not_state_and_stay():
    marker = object()

    def body(ctx):
        ctx.session.set("k", marker)
        ctx.set("k", 1)
        ctx.set("k", b"b")
        return ctx.get("k"), ctx.session.get("k") is marker

    assert await in_step(body) == (b"b", True)


async def test_get_bytes_default_conversions():
    def body(ctx):
        ctx.set_bytes("b", b"hi")
        out = [ctx.get_bytes("missing", [104, 105]), ctx.get_bytes("missing", bytearray(b"z"))]
        for bad, exc in (("str", TypeError), ([1, "x"], TypeError), (5, TypeError), ([300], OverflowError),
                         ([-1], OverflowError)):
            with pytest.raises(exc):
                ctx.get_bytes("b", bad)  # refused even though the key holds bytes
        with pytest.raises(TypeError):
            ctx.set_bytes("b", bytearray(b"x"))
        return out

    assert await in_step(body) == [b"hi", b"z"]


# ---- typed state ----------------------------------------------------------------------------------------


async def test_typed_state_is_stored_per_attribute_and_rebuilt():
    conn = threading.Lock()

    def body(ctx):
        ctx.set("s", Conn(a=1, conn=conn))
        back = ctx.get("s")
        entries = helpers().export_state(ctx)
        return back, ctx.get("s.__drovik_meta__"), sorted(entries), ctx.session.get("s.conn") is conn

    back, meta, keys, conn_live = await in_step(body)
    assert isinstance(back, Conn) and back.a == 1 and back.conn is conn and back.restored
    assert meta == {"class_module": __name__, "class_name": "Conn", "fields": ["a", "conn"], "transient": []}
    assert keys == ["s.__drovik_meta__", "s.a"]
    assert conn_live


async def test_replacing_a_typed_object_drops_its_old_entries():
    def body(ctx):
        ctx.set("o", Outer(inner=Conn(a=2), tag="t"))
        nested = ctx.get("o")
        before = sorted(helpers().export_state(ctx))
        ctx.set("o", Outer(inner=None, tag="u"))  # the nested object's entries go
        after = sorted(helpers().export_state(ctx))
        ctx.set("o", 5)
        return nested, before, after, sorted(helpers().export_state(ctx)), ctx.get("o")

    nested, before, after, plain, value = await in_step(body)
    assert isinstance(nested.inner, Conn) and nested.inner.a == 2 and nested.tag == "t"
    assert before == ["o.__drovik_meta__", "o.inner.__drovik_meta__", "o.inner.a", "o.inner.conn", "o.tag"]
    assert after == ["o.__drovik_meta__", "o.inner", "o.tag"]
    assert plain == ["o"] and value == 5


async def test_typed_state_meta_store_by_and_transient():
    saved = {}

    @dataclasses.dataclass
    class Routed(DrovikState):
        blob: object = None
        keep: int = 0

        class Meta:
            store_by = {"blob": CallbackFieldStore(saved.__setitem__, saved.get)}
            transient = ["keep"]  # a list: counts as absent

    Routed.__qualname__ = "Routed"  # rebuilt through this module
    globals()["Routed"] = Routed
    try:
        def body(ctx):
            ctx.set("r", Routed(blob=b"\x01", keep=3))
            back = ctx.get("r")
            return back.blob, back.keep, ctx.get("r.__drovik_meta__")["transient"], ctx.get("r.blob")

        assert await in_step(body) == (b"\x01", 3, [], None)
        assert saved == {"r.blob": b"\x01"}
    finally:
        del globals()["Routed"]


async def test_a_typed_object_that_holds_itself_is_refused():
    def body(ctx):
        loop = Outer()
        loop.inner = loop
        with pytest.raises(RecursionError):
            ctx.set("x", loop)
        return True

    assert await in_step(body)


@pytest.mark.parametrize(
    "meta, exc, text",
    [
        ("a string", ValueError, "^missing class_module$"),
        ({}, ValueError, "^missing class_module$"),
        ({"class_module": __name__}, ValueError, "^missing class_name$"),
        ({"class_module": __name__, "class_name": "Conn"}, ValueError, "^missing fields$"),
        ({"class_module": __name__, "class_name": "Conn", "fields": [1]}, ValueError, "^bad field name$"),
        # stored names that are no DrovikState subclass are never called or instantiated
        ({"class_module": "os", "class_name": "system", "fields": []}, TypeError, "not a DrovikState subclass"),
        ({"class_module": __name__, "class_name": "record_call", "fields": []}, TypeError, "not a DrovikState subclass"),
        ({"class_module": __name__, "class_name": "Plain", "fields": []}, TypeError, "not a DrovikState subclass"),
        ({"class_module": __name__, "class_name": "CALLS.append", "fields": []}, TypeError, "not a DrovikState"),
        ({"class_module": __name__, "class_name": "Missing", "fields": []}, AttributeError, "Missing"),
    ],
)
async def test_rebuild_refuses_bad_companion_entries(meta, exc, text):
    created = Plain.created

    def body(ctx):
        ctx.set("h.__drovik_meta__", meta)
        with pytest.raises(exc, match=text):
            ctx.get("h")
        return True

    assert await in_step(body)
    assert CALLS == [] and Plain.created == created


def test_drovik_state_construction():
    assert Conn(a=2).a == 2
    with pytest.raises(TypeError):
        Conn(1)
    assert isinstance(DrovikState(x=1), DrovikState)
    with pytest.raises(TypeError):
        DrovikState(1)


# ---- pickled values from outside the process -----------------------------------------------------------


async def test_pickled_entries_from_outside_are_never_unpickled():
    hostile = pickle.dumps(Exploit())

    def body(ctx):
        ctx.set("mine", {1, 2})
        exported = helpers().export_state(ctx)
        assert exported["mine"].is_native()
        helpers().restore_state(ctx, {"mine": exported["mine"], "evil": StateValue.native(hostile),
                                      "j": StateValue.json([1])})
        out = [ctx.get("j")]
        for key in ("evil", "mine"):
            with pytest.raises(ValueError, match="did not write"):
                ctx.get(key)
        # the bytes stay reachable as they are, and a new write is read back again
        out.append(helpers().export_state(ctx)["evil"].as_native() == hostile)
        ctx.set("mine", {3})
        out.append(ctx.get("mine"))
        return out

    assert await in_step(body) == [[1], True, {3}]
    assert CALLS == []


async def test_a_resumed_run_does_not_unpickle_its_snapshot_state():
    snapshot = {
        "version": 1, "workflow_name": "w", "run_id": "0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81",
        "timestamp": "2025-03-01T14:00:00Z", "collected_events": {}, "metadata": {},
        "context_state": {"evil": {"Native": list(pickle.dumps(Exploit()))}, "j": {"Json": 7}},
        "pending_events": [{"event_type": "drovik::StartEvent", "data": {}, "source_step": None}],
    }

    @step
    def resumed(ctx, ev):
        try:
            ctx.get("evil")
        except ValueError as e:
            return StopEvent(result=[ctx.get("j"), str(e)])
        return StopEvent(result="unpickled")

    handler = await Workflow.resume(json.dumps(snapshot), [resumed])
    value, text = (await handler.result()).result
    assert value == 7 and "did not write" in text
    assert CALLS == []


def paused_with_pickles():
    """A run that stores two pickled values (one inside a typed object) and then waits for an answer."""

    @step
    def store(ctx, ev):
        ctx.set("points", [Point(1), {2, 3}])
        ctx.set("typed", Conn(a=1, conn={4}))
        return drovik.Event("drovik::InputRequestEvent", request_id="go", prompt="continue?", metadata=None)

    return Workflow("w", [store, read_back])


@step(accepts=["drovik::InputResponseEvent"])
def read_back(ctx, ev):
    try:
        typed, (point, numbers) = ctx.get("typed"), ctx.get("points")
        return StopEvent(result=[point.x, sorted(numbers), typed.a, sorted(typed.conn)])
    except ValueError as e:
        return StopEvent(result=str(e))


async def snapshot_waiting_for_input(workflow):
    handler = await workflow.run()
    for _ in range(1000):
        snap = json.loads(await handler.snapshot())
        if "__input_request" in snap["metadata"]:
            break
        await asyncio.sleep(0.005)
    await handler.abort()
    with pytest.raises(RuntimeError):
        await handler.result()
    return snap


async def resume_and_answer(snap):
    handler = await Workflow.resume(json.dumps(snap), [read_back])
    await handler.respond_to_input("go", True)
    return (await handler.result()).result


@pytest.mark.parametrize("state_key", [None, "a shared secret"])
async def test_a_resumed_run_reads_the_pickles_its_system_wrote(monkeypatch, state_key):
    if state_key is None:
        monkeypatch.delenv("DROVIK_STATE_KEY", raising=False)
    else:
        monkeypatch.setenv("DROVIK_STATE_KEY", state_key)
    snap = await snapshot_waiting_for_input(paused_with_pickles())
    assert snap["context_state"]["points"].keys() == {"Native"}
    expected = [1, [2, 3], 1, [4]]
    assert await resume_and_answer(snap) == expected

    # another state key (another process without the shared setting) refuses them, and unpickles nothing
    monkeypatch.setenv("DROVIK_STATE_KEY", "another secret")
    refused = await resume_and_answer(snap)
    assert "did not write" in refused and "DROVIK_STATE_KEY" in refused
    # so does the right key once the bytes or the tag were changed, and an entry without its tag
    if state_key is None:
        monkeypatch.delenv("DROVIK_STATE_KEY")
    else:
        monkeypatch.setenv("DROVIK_STATE_KEY", state_key)
    tag_key = "points.__drovik_native__"
    for change in ("bytes", "tag", "untagged"):
        bad = json.loads(json.dumps(snap))
        state = bad["context_state"]
        if change == "bytes":
            state["points"] = {"Native": list(pickle.dumps(Exploit()))}
        elif change == "tag":
            state[tag_key] = {"Json": "0" * 64}
        else:
            del state[tag_key]
        assert "did not write" in await resume_and_answer(bad), change
    assert await resume_and_answer(snap) == expected
    assert CALLS == []


async def test_the_tag_is_hmac_sha256_under_the_state_key(monkeypatch):
    monkeypatch.setenv("DROVIK_STATE_KEY", "k3y")

    def body(ctx):
        ctx.set("s", {1, 2})
        return helpers().export_state(ctx)

    state = await in_step(body)
    data = state["s"].as_native()
    key = b"s"
    message = b"drovik-state-v1\0" + len(key).to_bytes(8, "big") + key + len(data).to_bytes(8, "big") + data
    assert state["s.__drovik_native__"].as_json() == hmac.new(b"k3y", message, hashlib.sha256).hexdigest()


async def test_restore_drops_state_written_live_values_only():
    marker = object()

    def body(ctx):
        ctx.set("live", LOCK)
        ctx.session.set("sess", marker)
        helpers().restore_state(ctx, {})
        return ctx.get("live", "gone"), ctx.session.get("sess") is marker

    assert await in_step(body) == ("gone", True)


# ---- StateValue, CallbackFieldStore, BytesWrapper ------------------------------------------------------


def test_state_value_forms():
    j = StateValue.from_dict({"Json": {"a": 1}})
    assert (j.kind, j.is_json(), j.as_json(), j.to_dict(), repr(j)) == ("json", True, {"a": 1}, {"Json": {"a": 1}},
                                                                       "StateValue.Json(...)")
    b = StateValue.from_dict({"Bytes": [104, 105]})
    assert (b.kind, b.as_bytes(), b.to_dict(), repr(b)) == ("bytes", b"hi", {"Bytes": [104, 105]},
                                                            "StateValue.Bytes(len=2)")
    assert StateValue.from_dict({"Native": "hi"}).as_native() == b"hi"
    assert StateValue.bytes([0, 255]).to_dict() == {"Bytes": [0, 255]}
    assert repr(StateValue.bytes(b"")) == "StateValue.Bytes(len=0)"
    assert StateValue.native(b"\xff not a pickle").is_native()
    assert StateValue.json((1, 2)).as_json() == [1, 2]
    for getter, text in ((b.as_json, "Json"), (j.as_bytes, "Bytes"), (j.as_native, "Native")):
        with pytest.raises(ValueError, match=f"^StateValue is not a {text} variant$"):
            getter()
    with pytest.raises(TypeError):
        StateValue.json(object())  # outside a step there is no registry for a live reference
    with pytest.raises(TypeError):
        StateValue()


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ({}, ValueError, "^invalid StateValue dict: .*map with a single key"),
        ({"Json": 1, "Bytes": []}, ValueError, "^invalid StateValue dict: .*map with a single key"),
        ({"Other": 1}, ValueError, "^invalid StateValue dict: .*`Json`, `Bytes`, `Native`"),
        ({"Bytes": [300]}, ValueError, "^invalid StateValue dict: .*u8"),
        ({"Bytes": 5}, ValueError, "^invalid StateValue dict: .*byte array"),
        ([("Json", 1)], TypeError, "value"),
    ],
)
def test_state_value_from_dict_errors(value, exc, text):
    with pytest.raises(exc, match=text):
        StateValue.from_dict(value)


@pytest.mark.parametrize("make", [StateValue.bytes, StateValue.native, drovik.BytesWrapper])
def test_byte_arguments(make):
    with pytest.raises(OverflowError):
        make([256])
    for bad in ("text", [1.0], 3):
        with pytest.raises(TypeError):
            make(bad)


def test_callback_field_store():
    calls = []
    store = CallbackFieldStore(lambda k, v: calls.append((k, v)) or "ignored", lambda k: None)
    assert store.save("s.blob", 1, object()) is None
    assert store.load("s.blob", None) is None
    assert calls == [("s.blob", 1)]
    with pytest.raises(TypeError):
        store.save(1, 2, None)
    assert calls == [("s.blob", 1)]
    with pytest.raises(ZeroDivisionError):
        CallbackFieldStore(None, lambda k: 1 / 0).load("k", None)
    assert repr(store) == "CallbackFieldStore(save_fn=..., load_fn=...)"


def test_bytes_wrapper():
    w = drovik.BytesWrapper(bytearray(b"abc"))
    assert (w.data, bytes(w), len(w), repr(w)) == (b"abc", b"abc", 3, "BytesWrapper(len=3)")
    assert drovik.BytesWrapper((1, 2)).data == b"\x01\x02"


async def test_item_deletion_is_refused_with_its_message():
    def body(ctx):
        for ns in (ctx.state, ctx.session):
            with pytest.raises(NotImplementedError, match="^can't delete item$"):
                del ns["k"]
        return True

    assert await in_step(body)


async def test_a_snapshot_warns_once_naming_each_value_that_pickle_refused(capfd):
    @step
    def store(ctx, ev):
        ctx.set("lock", threading.Lock())
        ctx.set("typed", Conn(a=1, conn=threading.Lock()))  # its unpicklable attribute is kept live
        ctx.set("n", 1)
        return drovik.Event("drovik::InputRequestEvent", request_id="go", prompt="continue?")

    handler = await Workflow("w", [store, read_back]).run()
    for _ in range(1000):
        if "__input_request" in json.loads(await handler.snapshot())["metadata"]:
            break
        await asyncio.sleep(0.005)
    capfd.readouterr()
    for _ in range(2):
        snap = json.loads(await handler.snapshot())
    await handler.abort()
    with pytest.raises(RuntimeError):
        await handler.result()
    assert "lock" not in snap["context_state"]
    warnings = [line for line in capfd.readouterr().err.splitlines() if "drovik_core::context" in line]
    assert len(warnings) == 2, warnings
    assert all("WARN" in w and "lock" in w and "typed.conn" in w and "\"n\"" not in w for w in warnings), warnings


# ---- concurrent steps: each context call is one whole read or write ------------------------------------------

CONCURRENT_ROUNDS = 25
WRITERS = READERS = 6
CALLS_PER_STEP = 150


def concurrent_access_workflow(reader_is_async: bool) -> Workflow:
    """Writers (plain steps on threads of their own) replace values while readers (on the loop, or on threads)
    read them; the steps' ends are counted with ctx.get / ctx.set by a collector that runs one at a time."""
    kept = [object() for _ in range(WRITERS)]

    @step
    async def start(ctx, ev):
        return [drovik.Event("w", i=i) for i in range(WRITERS)] + [drovik.Event("r", i=i) for i in range(READERS)]

    @step(accepts=["w"], max_concurrency=WRITERS)
    def write(ctx, ev):
        for j in range(CALLS_PER_STEP):
            ctx.set("v", {"n": j, "by": ev.i, "items": [j] * 16})
            ctx.state["t"] = [j, ev.i]
            ctx.set_bytes("b", bytes([j % 256]) * 64)
            ctx.session.set("o", kept[ev.i])
        return drovik.Event("done")

    def read(ctx):
        for _ in range(CALLS_PER_STEP):
            v = ctx.get("v")
            if v is not None:
                assert v["items"] == [v["n"]] * 16, v
            t = ctx.get("t")
            assert t is None or len(t) == 2, t
            b = ctx.get_bytes("b")
            assert b is None or (len(b) == 64 and len(set(b)) == 1), b
            o = ctx.session.get("o")
            if o is not None:
                assert any(o is k for k in kept) and "o" in ctx.session
        return drovik.Event("done")

    if reader_is_async:
        @step(accepts=["r"], max_concurrency=READERS)
        async def reader(ctx, ev):
            return read(ctx)
    else:
        @step(accepts=["r"], max_concurrency=READERS)
        def reader(ctx, ev):
            return read(ctx)

    @step(accepts=["done"], max_concurrency=1)
    async def collect(ctx, ev):
        n = ctx.get("ends", 0) + 1
        ctx.set("ends", n)
        return StopEvent(result=n) if n == WRITERS + READERS else None

    return Workflow("concurrent", [start, write, reader, collect], timeout=120)


@pytest.mark.parametrize("reader_is_async", [True, False], ids=["async-readers", "plain-readers"])
async def test_concurrent_steps_see_every_context_call_whole(reader_is_async):
    wf = concurrent_access_workflow(reader_is_async)
    for _ in range(CONCURRENT_ROUNDS):
        assert (await (await wf.run()).result()).result == WRITERS + READERS


FAN_ITEMS = 100


@pytest.mark.parametrize("kind", ["async", "plain"])
async def test_a_collector_one_at_a_time_counts_every_item_in_the_context(kind):
    """Concurrent workers feed a collector that counts in the context (a get and a set per event): none is lost."""
    @step
    async def start(ctx, ev):
        return [drovik.Event("item", i=i) for i in range(FAN_ITEMS)]

    if kind == "async":
        @step(accepts=["item"], max_concurrency=8)
        async def work(ctx, ev):
            ctx.session.set(f"w{ev.i % 4}", ev)
            return drovik.Event("done")

        @step(accepts=["done"], max_concurrency=1)
        async def collect(ctx, ev):
            n = ctx.get("n", 0) + 1
            ctx.set("n", n)
            return StopEvent(result=n) if n == FAN_ITEMS else None
    else:
        @step(accepts=["item"], max_concurrency=8)
        def work(ctx, ev):
            ctx.session.set(f"w{ev.i % 4}", ev)
            return drovik.Event("done")

        @step(accepts=["done"], max_concurrency=1)
        def collect(ctx, ev):
            n = ctx.get("n", 0) + 1
            ctx.set("n", n)
            return StopEvent(result=n) if n == FAN_ITEMS else None

    wf = Workflow("fan", [start, work, collect], timeout=120)
    for _ in range(CONCURRENT_ROUNDS):
        assert (await (await wf.run()).result()).result == FAN_ITEMS


class SubDict(dict):
    pass


class Level(enum.IntEnum):
    HIGH = 3


# What ctx.set stores and ctx.get reads back, a snapshot of the state writes, and the snapshot's reader writes again
# alike: values of plain data (kept as their text) and values at the borders of that form (left to the conversion).
STATE_TEXT_CASES = [
    ("scalars", [0, 1, -1, 2**30, -(2**30), 2**60, -(2**60), 2**63 - 1, -(2**63), 2**63, 2**64 - 1, True, False, None],
     None),
    ("floats", [0.0, -0.0, 2.5, -1e-7, 1e15, 1e16, 123456789.125, 5e-324, 1.7976931348623157e308, math.inf, math.nan],
     [0.0, -0.0, 2.5, -1e-7, 1e15, 1e16, 123456789.125, 5e-324, 1.7976931348623157e308, None, None]),
    ("texts", ["", "a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "x" * 15, "y" * 16, "z" * 17, "\n", 'a"b', "abcd\\",
               'abcdefg"', "\u00e9", "abc\u00e9", 'q"\\/\n\t\r\b\f\x01\x1f\x7f', "caf\u00e9 \u4e2d\u6587 \U0001f389",
               "\u00e9" * 15, "ab\u2028cd"], None),
    ("key order", {"b": 1, "a": 2, "\u00e9": 3, "Z": 4, "": 5, "aa": 6, "a\u00e9": 7, "\U0001f389": 8}, None),
    ("records", [{"id": i, "name": f"n{i}", "ok": i % 2 == 0} for i in range(20)]
     + [{"ok": 1, "id": 2, "name": "swapped"}, {"id": 3, "name": "fewer"}, {"id": 4, "name": "more", "ok": 0, "x": 1}],
     None),
    ("wide dict", {f"k{i:02}": i for i in reversed(range(40))}, None),
    ("texts beyond ASCII", ['\u00e9"\\\n', "\u4e2d\x00\u6587", "\U0001f389" * 9 + '"', "a" * 7 + "\u00e9", "abcdefg\u00e9\n",
                            "\u00ff" * 8 + "\t" + "\u4e2d", "\u00e9\x1f" * 6, "\u0100" * 16 + "\\"], None),
    # Records whose values are records with the same keys (one str object each), and keys that must be escaped.
    ("records in records", [{"a": {"a": 1, "b": {"a": 2, "b": [{"b": 3, "a": 4}]}}, "b": 5} for _ in range(3)]
     + [{"b": {"b": 6, "a": 7}, "a": 8}, {"a": 9, "b": {"a": 10, "b": 11}}, {"x": [{"p": 1, "q": 2}], "y": 0},
        {"p": 3, "q": 4}], None),
    ("keys to escape", [{'q"': i, "c\n": 2, "\x01\x02\x03\x04\x05": 3, "k" * 14: 4, "\\" * 14: 5} for i in range(3)]
     + [{"l" * 15: i, "m": 1} for i in range(3)] + [{"\u00e9": i, "a": 1} for i in range(3)], None),
    ("nested", {"a": [[], {}, [{}], {"b": ({"c": (1, 2)},)}], "d": {"e": {"f": {"g": [None]}}}},
     {"a": [[], {}, [{}], {"b": [{"c": [1, 2]}]}], "d": {"e": {"f": {"g": [None]}}}}),
    ("beyond 64 bits", [2**64, -(2**63) - 1], [float(2**64), float(-(2**63) - 1)]),
    ("int keys", {1: "a", "2": "b"}, {"1": "a", "2": "b"}),
    ("dict subclass", SubDict(b=1, a=2), {"a": 2, "b": 1}),
    ("int subclass", [Level.HIGH, True], [3, True]),
    ("surrogate", ["ok", "\ud800"], None),
]


async def test_state_of_plain_data_reads_and_snapshots_alike_whichever_form_holds_it():
    got = {}

    @step
    def store(ctx, ev):
        for name, value, _ in STATE_TEXT_CASES:
            ctx.set(name, value)
            got[name] = ctx.get(name)
        return drovik.Event("drovik::InputRequestEvent", request_id="go", prompt="continue?", metadata=None)

    handler = await Workflow("w", [store, read_back]).run()
    for _ in range(1000):
        text = await handler.snapshot()
        if "__input_request" in json.loads(text)["metadata"]:
            break
        await asyncio.sleep(0.005)
    await handler.abort()
    with pytest.raises(RuntimeError):
        await handler.result()
    snap = drovik.WorkflowSnapshot.from_json(text)

    def entries(t):  # each state entry with its members in the order written and its numbers as written
        top = dict(json.loads(t, object_pairs_hook=list, parse_float=lambda f: ("float", f),
                              parse_int=lambda i: ("int", i)))
        return dict(top["context_state"])

    assert entries(snap.to_json()) == entries(text)  # the reader's tree writes the same text
    state = json.loads(text)["context_state"]
    for name, value, expected in STATE_TEXT_CASES:
        if expected is None:
            expected = value
        if name == "surrogate":
            continue  # held in another form; read back below
        assert got[name] == expected, name
        assert json.dumps(got[name], sort_keys=True) == json.dumps(expected, sort_keys=True), name  # -0.0, ints
        assert state[name] == {"Json": json.loads(json.dumps(expected))}, name
        assert snap.context_state()[name].as_json() == expected, name
    assert got["surrogate"] == ["ok", "\ud800"]
    stored = json.loads(text)["context_state"]
    assert list(stored["key order"]["Json"]) == sorted(STATE_TEXT_CASES[3][1], key=lambda k: k.encode())


def wide_char_str(text):
    """`text` as the old wide-character calls make a str (not compact), where the interpreter still has them."""
    import ctypes
    import warnings
    make = getattr(ctypes.pythonapi, "PyUnicode_FromUnicode", None)
    if make is None:
        pytest.skip("no wide-character str in this interpreter")
    make.restype, make.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t]
    data = ctypes.pythonapi.PyUnicode_AsUnicode
    data.restype, data.argtypes = ctypes.c_void_p, [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        s = make(None, len(text))
        ctypes.memmove(data(s), ctypes.create_unicode_buffer(text), len(text) * ctypes.sizeof(ctypes.c_wchar))
    assert s == text
    return s


@pytest.mark.parametrize("text", ["plain \"ascii\"\n", "caf\u00e9\t", "\u00ff\u0100 \u4e2d", "\u4e2d \U0001f389",
                                  "wide-char ascii", "wide-char caf\u00e9", "wide-char \u4e2d"])
@pytest.mark.parametrize("on_loop", [False, True], ids=["def step", "async def step"])
async def test_a_snapshot_of_state_is_the_str_its_text_reads_as(text, on_loop):
    """The snapshot's str, made from what its writer counted of its strings, equals the str its UTF-8 decodes to,
    of the same width and flagged ASCII where it is (a str of another width compares unequal). The state held as
    text sits between parts of other widths: keys, an ASCII entry, the metadata."""
    value = wide_char_str(text.removeprefix("wide-char ")) if text.startswith("wide-char") else text

    def fill(ctx, ev):
        ctx.set("v", [value, {"k": value}])
        ctx.set("plain", ["ascii", 1])
        ctx.set("k " + value, {"x": value})
        ctx.set("empty", [])
        return drovik.Event("drovik::InputRequestEvent", request_id="go", prompt=value, metadata=None)

    if on_loop:
        async def store(ctx, ev):
            return fill(ctx, ev)
    else:
        store = fill
    handler = await Workflow("w", [step(store), read_back]).run()
    for _ in range(1000):
        snap = await handler.snapshot()
        if "__input_request" in json.loads(snap)["metadata"]:
            break
        await asyncio.sleep(0.005)
    await handler.abort()
    with pytest.raises(RuntimeError):
        await handler.result()
    assert snap == snap.encode().decode()
    assert snap.isascii() == all(ord(c) < 128 for c in snap)
    read = json.loads(snap)  # each part at its place
    assert read["context_state"] == {"v": {"Json": [value, {"k": value}]}, "plain": {"Json": ["ascii", 1]},
                                     "k " + value: {"Json": {"x": value}}, "empty": {"Json": []}}
    assert read["metadata"]["__input_request"]["prompt"] == value
