"""Snapshots of paused runs: their JSON and MessagePack forms, the record view, and resuming a run from one."""
import asyncio
import json
import math
import threading

import pytest

import drovik
from caller_context import check_runs_in_the_callers_context
from drovik import Event, SessionPausePolicy, StopEvent, Workflow, WorkflowSnapshot, step


def state_form(value):
    """A context-state entry in its tagged form, whether it comes as a StateValue or as the tagged dict."""
    return value.to_dict() if hasattr(value, "to_dict") else value


class Gate:
    """Holds the first step of a run until the test opens it, so the run can be paused with work in flight."""

    def __init__(self):
        self.started = asyncio.Event()
        self.open = asyncio.Event()


def make_steps(gate):
    @step
    async def begin(ctx, ev):
        ctx.set("base", ev.n * 10)
        ctx.set_bytes("raw", b"\x00\xff")
        gate.started.set()
        await gate.open.wait()
        return Event("mid", n=ev.n + 1)

    @step(accepts=["mid"])
    def finish(ctx, ev):
        return StopEvent(result={"base": ctx.get("base"), "n": ev.n, "raw": list(ctx.get_bytes("raw"))})

    return [begin, finish]


async def wait_for_pending(handler, event_type, tries=500):
    """Snapshots the (paused) run until the event that its in-flight step emits is queued."""
    for _ in range(tries):
        text = await handler.snapshot()
        snap = WorkflowSnapshot.from_json(text)
        if any(p["event_type"] == event_type for p in snap.pending_events()):
            return text
        await asyncio.sleep(0.01)
    raise AssertionError(f"{event_type} never became pending")


async def paused_snapshot(policy=None, start=None, **kwargs):
    """Runs the gated workflow, pauses it while its first step works, and returns (snapshot text, steps)."""
    gate = Gate()
    steps = make_steps(gate) if start is None else start(gate)
    wf = Workflow("gated", steps, session_pause_policy=policy)
    handler = await wf.run(**kwargs)
    await gate.started.wait()
    await handler.pause()
    gate.open.set()
    text = await wait_for_pending(handler, "mid")
    await handler.abort()
    with pytest.raises(RuntimeError):
        await handler.result()
    return text, steps


async def uninterrupted(**kwargs):
    gate = Gate()
    gate.open.set()
    handler = await Workflow("gated", make_steps(gate)).run(**kwargs)
    return (await handler.result()).result


@pytest.fixture
async def paused():
    return await paused_snapshot(n=3)


# ---- capture -------------------------------------------------------------------------------------------


async def test_snapshot_of_a_paused_run_holds_its_state_and_queued_event(paused):
    text, _ = paused
    snap = WorkflowSnapshot.from_json(text)
    assert snap.version == 1
    assert snap.workflow_name == "gated"
    meta = snap.metadata()
    assert meta["run_id"] == snap.run_id and meta["workflow_name"] == "gated"
    assert len(snap.run_id) == 36 and snap.run_id == snap.run_id.lower()
    state = {k: state_form(v) for k, v in snap.context_state().items()}
    assert state == {"base": {"Json": 30}, "raw": {"Bytes": [0, 255]}}
    mids = [p for p in snap.pending_events() if p["event_type"] == "mid"]
    assert mids == [{"event_type": "mid", "data": {"n": 4}, "source_step": "begin"}]
    collected = snap.collected_events()
    assert all(isinstance(v, list) for v in collected.values()) and collected is not snap.collected_events()
    assert repr(snap) == (f"WorkflowSnapshot(workflow_name=gated, run_id={snap.run_id}, version=1, "
                          f"pending={len(snap.pending_events())}, refs=2)")
    # the text is the compact writer's output
    assert json.loads(text) == json.loads(snap.to_json())
    assert " " not in text and list(json.loads(text)) == [
        "version", "workflow_name", "run_id", "timestamp", "context_state", "collected_events", "pending_events",
        "metadata"]
    # the property shows +00:00, the writers the letter Z
    assert snap.timestamp.endswith("+00:00")
    assert json.loads(text)["timestamp"] == snap.timestamp[: -len("+00:00")] + "Z"


async def test_snapshot_after_the_run_ended_and_after_result():
    @step
    def only(ctx, ev):
        return StopEvent(result=1)

    handler = await Workflow("w", [only]).run()
    stream = handler.stream_events()
    async for _ in stream:
        pass  # the stream ends with the run
    with pytest.raises(RuntimeError, match="^Workflow error: internal channel closed$"):
        await handler.snapshot()
    assert (await handler.result()).result == 1
    with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
        await handler.snapshot()


# ---- forms ---------------------------------------------------------------------------------------------


def fields(snap):
    return (snap.version, snap.workflow_name, snap.run_id, snap.timestamp,
            {k: state_form(v) for k, v in snap.context_state().items()},
            snap.collected_events(), snap.pending_events(), snap.metadata())


async def test_json_and_msgpack_round_trips(paused):
    text, _ = paused
    snap = WorkflowSnapshot.from_json(text)
    want = fields(snap)
    assert fields(WorkflowSnapshot.from_json(snap.to_json())) == want
    pretty = snap.to_json_pretty()
    assert pretty.startswith('{\n  "version": 1,\n') and not pretty.endswith("\n")
    assert fields(WorkflowSnapshot.from_json(pretty)) == want
    packed = snap.to_msgpack()
    assert isinstance(packed, bytes) and packed[0] == 0x88
    for data in (packed, bytearray(packed), list(packed), packed + b"\x00trailing"):
        assert fields(WorkflowSnapshot.from_msgpack(data)) == want
    assert fields(WorkflowSnapshot.from_msgpack(data=packed)) == want


@pytest.mark.parametrize("route", ["json", "msgpack"])
async def test_resume_gives_the_uninterrupted_result(paused, route):
    text, steps = paused
    if route == "msgpack":
        text = WorkflowSnapshot.from_msgpack(WorkflowSnapshot.from_json(text).to_msgpack()).to_json()
    # the resumed run continues with the same step wrappers (their gate is open by now)
    handler = await Workflow.resume(text, steps)
    resumed = (await handler.result()).result
    assert resumed == await uninterrupted(n=3) == {"base": 30, "n": 4, "raw": [0, 255]}


async def test_resumed_run_keeps_the_run_id_and_state_and_can_be_snapshotted_again(paused):
    text, _ = paused
    old = WorkflowSnapshot.from_json(text)
    hold = asyncio.Event()

    @step(accepts=["mid"])
    async def finish(ctx, ev):
        await hold.wait()
        return StopEvent(result=ctx.get("base") + ev.n)

    handler = await Workflow.resume(text, [finish], timeout=30)
    again = WorkflowSnapshot.from_json(await handler.snapshot())
    hold.set()
    assert again.run_id == old.run_id and again.workflow_name == old.workflow_name
    assert {k: state_form(v) for k, v in again.context_state().items()} == \
        {k: state_form(v) for k, v in old.context_state().items()}
    assert (await handler.result()).result == 34


def minimal(**overrides):
    doc = {"version": 1, "workflow_name": "w", "run_id": "0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81",
           "timestamp": "2025-03-01T14:00:00.5+02:00", "context_state": {}, "collected_events": {},
           "pending_events": [], "metadata": {}}
    doc.update(overrides)
    return {k: v for k, v in doc.items() if v is not ...}


def test_reader_versions_and_field_forms():
    assert WorkflowSnapshot.from_json(json.dumps(minimal(version=0))).version == 0
    assert WorkflowSnapshot.from_json(json.dumps(minimal(version=...))).version == 1
    snap = WorkflowSnapshot.from_json(json.dumps(minimal(
        run_id="{0F8C2A9E-3B1D-4C55-9A7E-2D6B1F0C4E81}",
        context_state={"s": {"Bytes": "ab"}, "n": {"Native": [1, 2]}},
        pending_events=[["a", None, None], {"data": 1, "event_type": "b"}])))
    assert snap.run_id == "0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81"
    assert snap.timestamp == "2025-03-01T12:00:00.500+00:00"
    assert {k: state_form(v) for k, v in snap.context_state().items()} == \
        {"s": {"Bytes": [97, 98]}, "n": {"Native": [1, 2]}}
    assert snap.pending_events() == [{"event_type": "a", "data": None, "source_step": None},
                                     {"event_type": "b", "data": 1, "source_step": None}]
    assert '"timestamp":"2025-03-01T12:00:00.500Z"' in snap.to_json()
    # the positional form reads the same record
    positional = json.dumps(list(minimal().values()))
    assert fields(WorkflowSnapshot.from_json(positional)) == fields(WorkflowSnapshot.from_json(json.dumps(minimal())))



# A snapshot keeps its instant as a 64-bit count of nanoseconds: an instant beyond it is refused by every
# snapshot reader in the date parser's words, never moved to the nearest instant that fits; the edges read back.
@pytest.mark.parametrize("stamp, written", [
    ("0000-01-01T00:00:00Z", None),
    ("1677-09-21T00:12:43.145224191Z", None),
    ("1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"),
    ("2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"),
    ("2262-04-11T23:47:16.854775808Z", None),
    ("2262-04-12T01:47:17+02:00", None),
    ("9999-12-31T23:59:59Z", None),
])
def test_snapshot_instants_beyond_the_record_are_refused(stamp, written):
    import msgpack

    doc = minimal(timestamp=stamp)
    pipeline = {"pipeline_name": "p", "run_id": doc["run_id"], "timestamp": stamp, "current_stage_index": 0,
                "completed_stages": [], "active_snapshots": [], "shared_state": {}, "input": {}}
    readers = {
        "json": lambda: json.loads(WorkflowSnapshot.from_json(json.dumps(doc)).to_json())["timestamp"],
        "msgpack": lambda: json.loads(WorkflowSnapshot.from_msgpack(msgpack.packb(
            {**SNAPSHOT_BASE, "timestamp": stamp})).to_json())["timestamp"],
        "pipeline": lambda: json.loads(drovik.PipelineSnapshot.from_json(json.dumps(pipeline)).to_json())["timestamp"],
    }
    for name, read in readers.items():
        if written is not None:
            assert read() == written, name
            continue
        with pytest.raises(Exception, match="input is out of range"):
            read()

LONG = "abcdefgh" * 40  # longer than the short texts a value's strings are made from at one pass


@pytest.mark.parametrize("text", [
    "", "plain", LONG, "caf\u00e9 " + LONG, LONG + " \u00ff", "\u4e2d\u6587 " * 60, LONG + "\u20ac",
    "\U0001f389" + LONG, LONG + "\U0001f389", "\u00e9\u4e2d\U0001f680" * 50, "q\"\\\n\u00e9\t" * 60,
    LONG + "\u0000\u001f" + "\u00dcn\u00efc\u00f6d\u00e9 \u4e2d\u6587 \U0001f389",
    *(("x" * k + "\u00e9") * 30 for k in (7, 8, 15, 16, 17)), *(("y" * k + "\U0001f389") * 30 for k in (14, 15, 16)),
])
def test_snapshot_texts_are_the_strs_python_makes_of_their_utf8(text):
    # Narrow and wide text, where the first wider character comes early or late in a long snapshot text, in every
    # place of the snapshot a text is written from. A str compares equal to another only when both keep their
    # characters at the same width, Python's canonical one.
    snap = WorkflowSnapshot.from_json(json.dumps(minimal(
        workflow_name="w" + text,
        context_state={"k": {"Json": {"t": text, "n": [text, 1.5]}}, "s" + text: {"Json": text}},
        collected_events={"c" + text: [text]},
        pending_events=[{"event_type": "e" + text, "data": [text], "source_step": text}],
        metadata={"m": text, "n" + text: 1})))
    for written in (snap.to_json(), snap.to_json_pretty()):
        assert type(written) is str
        assert written == written.encode().decode()
        doc = json.loads(written)
        assert doc["workflow_name"] == "w" + text
        assert doc["metadata"] == {"m": text, "n" + text: 1}
        assert doc["context_state"]["k"]["Json"] == {"t": text, "n": [text, 1.5]}
        assert doc["context_state"]["s" + text] == {"Json": text}
        assert doc["collected_events"] == {"c" + text: [text]}
        assert doc["pending_events"] == [{"event_type": "e" + text, "data": [text], "source_step": text}]
        assert json.dumps(text, ensure_ascii=False) in written


@pytest.mark.parametrize("text, message", [
    (json.dumps(minimal(version=2)), "Workflow error: snapshot version 2 is newer than supported version 1"),
    ("", "Workflow error: serialization error: "),
    ("{", "Workflow error: serialization error: "),
    (json.dumps(minimal(workflow_name=...)), "Workflow error: serialization error: missing field `workflow_name`"),
    (json.dumps(minimal(run_id="nope")), "Workflow error: serialization error: UUID parsing failed: "),
    (json.dumps(minimal(context_state={"k": {"Other": 1}})), "Workflow error: serialization error: unknown variant"),
    (json.dumps(minimal()) + " x", "Workflow error: serialization error: trailing characters"),
])
async def test_bad_snapshot_text_is_refused_by_every_reader(text, message, paused):
    _, steps = paused
    for read in (WorkflowSnapshot.from_json,
                 lambda t: Workflow.resume(t, steps),
                 lambda t: Workflow.resume_with_session_refs(t, steps)):
        with pytest.raises(RuntimeError) as info:
            read(text)  # refused at the call, before any awaitable exists
        assert str(info.value).startswith(message), str(info.value)


def test_msgpack_reader_errors():
    good = WorkflowSnapshot.from_json(json.dumps(minimal())).to_msgpack()
    cases = [
        (b"", RuntimeError, "Workflow error: binary serialization error: IO error while reading marker: "
                            "failed to fill whole buffer"),
        (good[:-1], RuntimeError, "Workflow error: binary serialization error: "),
        (b"\x05", RuntimeError, "Workflow error: binary serialization error: invalid type: integer `5`"),
        (good.replace(b"\xa7version\x01", b"\xa7version\x02"), RuntimeError,
         "Workflow error: snapshot version 2 is newer than supported version 1"),
        ("text", TypeError, "argument 'data': a str cannot be taken as a byte sequence"),
        ([1, 300], TypeError, "argument 'data'"),
        (3.5, TypeError, "argument 'data'"),
    ]
    for data, exc, message in cases:
        with pytest.raises(exc) as info:
            WorkflowSnapshot.from_msgpack(data)
        assert str(info.value).startswith(message), (data, str(info.value))
    with pytest.raises(TypeError, match="json"):
        WorkflowSnapshot.from_json(b"{}")
    with pytest.raises(TypeError):
        WorkflowSnapshot()


# ---- resume arguments and session references -------------------------------------------------------------


async def test_resume_argument_checks(paused):
    text, steps = paused
    cases = [
        ((b"{}", steps), {}, TypeError, "snapshot_json"),
        ((text, "steps"), {}, TypeError, None),
        ((text, [1]), {}, TypeError, None),
        ((text, steps), {"timeout": "1"}, TypeError, "timeout"),
        ((text, steps), {"timeout": -1}, ValueError, "cannot convert float seconds to Duration: value is negative"),
        ((text, steps), {"timeout": float("nan")}, ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
        ((text, steps), {"timeout": 1e30}, ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
    ]
    for args, kwargs, exc, message in cases:
        for resume in (Workflow.resume, Workflow.resume_with_session_refs):
            with pytest.raises(exc) as info:
                resume(*args, **kwargs)
            if message:
                assert message in str(info.value)


async def test_resume_with_no_steps_starts_a_run_whose_pending_event_finds_no_step(paused):
    text, _ = paused
    handler = await Workflow.resume(text, [])
    with pytest.raises(RuntimeError, match="mid"):
        await handler.result()


async def test_resume_timeout_limits_the_resumed_run():
    steps = make_steps(Gate())  # the first step waits for a gate that never opens
    # a snapshot whose pending StartEvent reaches a step that never finishes
    snap = minimal(pending_events=[{"event_type": "drovik::StartEvent", "data": {"data": {"n": 1}},
                                    "source_step": None}])
    handler = await Workflow.resume(json.dumps(snap), steps, timeout=0.2)
    with pytest.raises(TimeoutError, match="^workflow timed out after "):
        await handler.result()


async def test_resume_with_an_infinite_timeout_runs_without_a_limit():
    snap = minimal(pending_events=[{"event_type": "drovik::StartEvent", "data": {"data": {"n": 1}},
                                    "source_step": None}])
    for resume in (Workflow.resume, Workflow.resume_with_session_refs):
        handler = await resume(json.dumps(snap), [step(lambda ctx, ev: StopEvent(result="ran"))], timeout=math.inf)
        assert (await handler.result()).result == "ran"


class Counter:
    """A live object that a snapshot can carry as bytes."""

    def __init__(self, value):
        self.value = value

    def __drovik_serialize__(self):
        return str(self.value).encode()

    @classmethod
    def __drovik_deserialize__(cls, data):
        return cls(int(data.decode()) + 1000)


def counter_steps(gate, cls=Counter):
    @step
    async def begin(ctx, ev):
        gate.started.set()
        await gate.open.wait()
        return Event("mid", counter=cls(ev.n))

    @step(accepts=["mid"])
    def finish(ctx, ev):
        return StopEvent(result={"type": type(ev.counter).__name__, "value": ev.counter.value})

    return [begin, finish]


async def test_resume_rebuilds_serialised_session_refs():
    text, steps = await paused_snapshot(policy=SessionPausePolicy.PickleOrSerialize, start=counter_steps, n=7)
    tag = f"{__name__}.Counter"
    snap = WorkflowSnapshot.from_json(text)
    (key, record), = snap.metadata()["__drovik_serialized_session_refs"].items()
    assert record["type_tag"] == tag
    mid = next(p for p in snap.pending_events() if p["event_type"] == "mid")
    assert mid["data"]["counter"] == {"__drovik_session_ref__": key}

    with pytest.raises(RuntimeError) as info:
        await Workflow.resume(text, steps)
    assert str(info.value).startswith("Workflow error: session refs cannot be serialized for snapshot: ")
    assert f"no registered deserializer for type_tag '{tag}'" in str(info.value)

    handler = await Workflow.resume_with_session_refs(text, steps)
    # the rebuilt object stands under the key it had when the run was paused
    assert (await handler.result()).result == {"type": "Counter", "value": 1007}


class Held:
    """Rebuilding code that waits until the test lets it go, and what it and the steps were called for."""
    started = threading.Event()
    release = threading.Event()
    calls = []

    @classmethod
    def hold(cls, what):
        cls.calls.append(what)
        cls.started.set()
        cls.release.wait(10)


class HeldCounter(Counter):
    @classmethod
    def __drovik_deserialize__(cls, data):
        Held.hold(f"rebuild {data.decode()}")
        return cls(int(data.decode()))


def held_counter_steps(gate, count):
    @step
    async def begin(ctx, ev):
        gate.started.set()
        await gate.open.wait()
        return Event("mid", **{f"c{i}": HeldCounter(i) for i in range(count)})

    @step(accepts=["mid"])
    def finish(ctx, ev):
        Held.calls.append("step")
        return StopEvent(result="resumed")

    return [begin, finish]


# Cancelled while the first of three objects is rebuilt: the other two are not; cancelled while the only one is
# rebuilt: the run does not start.
@pytest.mark.parametrize("count", [3, 1])
async def test_a_cancelled_resume_rebuilds_no_further_ref_and_starts_no_run(count):
    text, steps = await paused_snapshot(policy=SessionPausePolicy.PickleOrSerialize,
                                        start=lambda gate: held_counter_steps(gate, count))
    assert len(json.loads(text)["metadata"]["__drovik_serialized_session_refs"]) == count
    Held.started.clear()
    Held.release.clear()
    Held.calls.clear()
    resuming = asyncio.ensure_future(Workflow.resume_with_session_refs(text, steps))
    await asyncio.to_thread(Held.started.wait, 10)
    resuming.cancel()
    Held.release.set()
    with pytest.raises(asyncio.CancelledError):
        await resuming
    await asyncio.sleep(0.5)  # room for what a resume that went on would do
    assert len(Held.calls) == 1, Held.calls


async def test_resume_with_session_refs_reports_a_class_that_is_gone():
    text, steps = await paused_snapshot(policy=SessionPausePolicy.PickleOrSerialize, start=counter_steps, n=1)
    doc = json.loads(text)
    (key, record), = doc["metadata"]["__drovik_serialized_session_refs"].items()
    payload = bytes(record["data"])
    tag = "no_such_module_here.Gone"
    record["type_tag"] = tag
    record["data"] = list(len(tag).to_bytes(4, "big") + tag.encode() + payload[4 + payload[3]:])
    with pytest.raises(RuntimeError) as info:
        await Workflow.resume_with_session_refs(json.dumps(doc), steps)
    text_ = str(info.value)
    assert f"deserializer for type_tag '{tag}' failed on key {key}: " in text_


class Calling(Counter):
    """A class whose rebuilding calls `plain`, which the test sets."""
    plain = None

    @classmethod
    def __drovik_deserialize__(cls, data):
        cls.plain()
        return super().__drovik_deserialize__(data)


async def test_a_class_rebuilds_in_the_context_of_the_code_that_resumes():
    # __drovik_deserialize__ runs on a run-time worker; it sees the context of the code that called the resume, as
    # a coroutine would: its context variables, and its run, in whose totals a model call it makes counts. The
    # call's wait for the engine holds up none of the engine work it needs.
    text, steps = await paused_snapshot(policy=SessionPausePolicy.PickleOrSerialize,
                                        start=lambda gate: counter_steps(gate, Calling), n=7)

    async def resumed(plain):
        Calling.plain = plain
        handler = await Workflow.resume_with_session_refs(text, steps)
        assert (await handler.result()).result == {"type": "Calling", "value": 1007}

    await asyncio.wait_for(check_runs_in_the_callers_context(resumed), 60)


async def test_resume_with_session_refs_without_refs_behaves_like_resume(paused):
    text, steps = paused
    handler = await Workflow.resume_with_session_refs(text, steps)
    assert (await handler.result()).result == {"base": 30, "n": 4, "raw": [0, 255]}


# ---- nesting -------------------------------------------------------------------------------------------


def nested_as(levels, kind):
    """`levels` levels of containers of one kind ("list", "tuple", "dict") or of each in turn ("mixed")."""
    value = None
    for i in range(levels):
        k = ("list", "tuple", "dict")[i % 3] if kind == "mixed" else kind
        value = [value] if k == "list" else (value,) if k == "tuple" else {"a": value, "b": 1}
    return value


@pytest.mark.parametrize("kind", ["list", "tuple", "dict", "mixed"])
async def test_deeply_nested_state_takes_the_json_tier_up_to_the_snapshot_depth_and_reads_back(kind):
    # A JSON snapshot holds 127 levels: a state value sits inside three of them. A deeper value is kept in
    # the pickle tier, so the snapshot of the run can still be written and read.
    def start(gate):
        @step
        async def begin(ctx, ev):
            for levels in (1, 124, 125, 400):
                ctx.set(f"d{levels}", nested_as(levels, kind))
            ctx.set("d0", nested_as(0, kind))
            gate.started.set()
            await gate.open.wait()
            return Event("mid", n=1)

        @step(accepts=["mid"])
        def finish(ctx, ev):
            return StopEvent(result=None)

        return [begin, finish]

    text, _ = await paused_snapshot(start=start)
    snap = WorkflowSnapshot.from_json(text)
    kinds = {k: v.kind for k, v in snap.context_state().items() if k.startswith("d") and "__drovik_" not in k}
    assert kinds == {"d0": "json", "d1": "json", "d124": "json", "d125": "native", "d400": "native"}
    as_json = json.loads(json.dumps(nested_as(124, kind)))  # tuples read back as lists
    assert snap.context_state()["d124"].as_json() == as_json
    assert fields(WorkflowSnapshot.from_msgpack(snap.to_msgpack())) == fields(snap)


SNAPSHOT_BASE = {"version": 1, "workflow_name": "w", "run_id": bytes(16), "timestamp": "2025-01-01T00:00:00Z",
                 "context_state": {}, "collected_events": {}, "pending_events": [], "metadata": {}}


def test_of_several_values_too_deep_the_first_in_the_snapshot_is_named():
    import msgpack

    deep = WorkflowSnapshot.from_msgpack(msgpack.packb({
        **SNAPSHOT_BASE, "metadata": {"m": nested_as(300, "list")},
        "pending_events": [{"event_type": "x", "data": nested_as(200, "list"), "source_step": None}]}))
    for write in (deep.to_json, deep.to_json_pretty):
        with pytest.raises(RuntimeError, match=r"recursion limit exceeded: pending event `x` nests deeper"):
            write()


def test_a_writer_refuses_what_its_reader_would_refuse():
    import msgpack

    base = {"version": 1, "workflow_name": "w", "run_id": bytes(16), "timestamp": "2025-01-01T00:00:00Z",
            "context_state": {}, "collected_events": {}, "pending_events": [], "metadata": {}}
    deepest = WorkflowSnapshot.from_msgpack(msgpack.packb({**base, "metadata": {"m": nested_as(1021, "list")}}))
    written = deepest.to_msgpack()
    assert WorkflowSnapshot.from_msgpack(written).to_msgpack() == written
    with pytest.raises(RuntimeError, match=r"recursion limit exceeded: metadata `m` nests deeper than the 127 levels"):
        deepest.to_json()
    with pytest.raises(RuntimeError, match=r"recursion limit exceeded: metadata `m`"):
        deepest.to_json_pretty()
    fits = WorkflowSnapshot.from_msgpack(msgpack.packb({**base, "metadata": {"m": nested_as(125, "list")}}))
    assert WorkflowSnapshot.from_json(fits.to_json()).metadata() == {"m": nested_as(125, "list")}
