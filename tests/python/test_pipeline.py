"""Pipelines from Python: builder and stages, runs with sequential and parallel stages, timeouts, control, the
event stream, persistence callbacks, snapshots and their JSON, and a pause in one process resumed in another."""
import asyncio
import json
import os
import sys
import threading

import pytest

import drovik
from drovik import (ActiveWorkflowSnapshot, DrovikError, Event, FileCheckpointStore, JoinStrategy, ParallelStage,
                    Pipeline, PipelineBuilder, PipelineError, PipelineSnapshot, Stage, StageKind, StartEvent,
                    StopEvent, WorkflowCheckpoint, Workflow, step)

sys.path.insert(0, os.path.dirname(__file__))
from mock_openai import MockOpenAI, Reply  # noqa: E402
from pipeline_defs import adder, three_stage  # noqa: E402


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def failing():
    @step
    async def boom(ctx, ev: StartEvent) -> StopEvent:
        raise RuntimeError("boom")

    return Workflow("failing", [boom])


async def wait_for_stage(handler, index):
    while handler.progress().current_stage_index < index:
        await asyncio.sleep(0.01)


# ---- definitions ---------------------------------------------------------------------------------------


def test_builder_stages_and_reprs():
    wf = adder(1)
    b = PipelineBuilder("p")
    assert b.stage(Stage("a", wf)) is b
    assert b.parallel(ParallelStage("g", [Stage("x", wf)])) is b
    assert b.timeout_per_stage(1) is b and b.total_timeout(2.5) is b and b.no_retry() is b
    assert repr(b) == 'PipelineBuilder(name="p", stages=2)'
    p = b.build()
    assert repr(p) == 'Pipeline(name="p", stages=2)' and repr(b) == 'PipelineBuilder(name="p", stages=0)'
    with pytest.raises(PipelineError, match="^pipeline validation failed: pipeline must have at least one stage$"):
        b.build()
    assert repr(Stage("x", wf)) == 'Stage(name="x", has_input_mapper=false, has_condition=false)'
    assert str(Stage('a"b', wf, condition=len)) == 'Stage(name="a\\"b", has_input_mapper=false, has_condition=true)'
    g = ParallelStage("g", [])
    assert g.join_strategy is JoinStrategy.WaitAll
    assert repr(ParallelStage("g", (Stage("x", wf),), JoinStrategy.FirstCompletes)) == \
        'ParallelStage(name="g", branches=1, join_strategy=FirstCompletes)'
    assert int(StageKind.Parallel) == 1 and StageKind.Sequential == 0 and JoinStrategy.FirstCompletes == 1
    assert JoinStrategy.WaitAll != "WaitAll"
    with pytest.raises(TypeError):
        hash(JoinStrategy.WaitAll)
    with pytest.raises(TypeError):
        Pipeline()


def test_builder_reentered_from_an_argument_conversion_is_refused_at_once():
    wf = adder(1)
    b = PipelineBuilder("p").stage(Stage("a", wf))
    seen = []

    class Seconds:
        def __init__(self, reenter):
            self.reenter = reenter

        def __float__(self):
            try:
                self.reenter()
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    # While the builder converts an argument, every other call on it fails with the borrow error: one that
    # would change it, one that builds (moving the stages away) and one that only reads it.
    for reenter, text in ((lambda: b.stage(Stage("x", wf)), "Already borrowed"),
                          (lambda: b.build(), "Already borrowed"),
                          (lambda: repr(b), "Already mutably borrowed")):
        seen.clear()
        assert b.timeout_per_stage(Seconds(reenter)) is b
        assert seen == [text]
    # Nothing of the refused calls happened, and the borrow is over.
    assert repr(b) == 'PipelineBuilder(name="p", stages=1)'
    assert repr(b.stage(Stage("b", wf)).build()) == 'Pipeline(name="p", stages=2)'


@pytest.mark.parametrize("call, exc, text", [
    (lambda wf: ParallelStage("g", "ab"), TypeError, "branches"),
    (lambda wf: ParallelStage("g", [1]), TypeError, "branches"),
    (lambda wf: ParallelStage("g", [], join_strategy=0), TypeError, "join_strategy"),
    (lambda wf: Stage(1, wf), TypeError, "name"),
    (lambda wf: Stage("a", object()), TypeError, "workflow"),
    (lambda wf: PipelineBuilder("p").stage(1), TypeError, "stage"),
    (lambda wf: PipelineBuilder("p").retry_config(1), TypeError, "config"),
    (lambda wf: PipelineBuilder("p").total_timeout(-1.0), ValueError, "value is negative"),
    (lambda wf: PipelineBuilder("p").timeout_per_stage(float("nan")), ValueError, "either too big or NaN"),
    (lambda wf: Stage("a", wf, inpt_mapper=len), TypeError, "inpt_mapper"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call(adder(1))


# ---- runs ----------------------------------------------------------------------------------------------


def test_sequential_run_with_condition_input_mapper_and_records():
    seen = {}

    def cond(state):
        seen["last"] = state.last_result()
        seen["input"] = state.input
        seen["a"] = state.stage_result("a")
        seen["missing"] = state.get("nope")
        return []  # falsy: skipped

    def boom(state):
        raise ValueError("condition failed")

    p = (PipelineBuilder("p")
         .stage(Stage("a", adder(1)))
         .stage(Stage("skip", adder(1000), condition=cond))
         .stage(Stage("raises", adder(1000), condition=boom))
         .stage(Stage("b", adder(5), input_mapper=lambda s: {"n": s.stage_result("a")["n"] * 2, "trail": []}))
         .build())

    async def go():
        h = await p.start(n=0, trail=[])
        return await h.result()

    r = run(go())
    assert r.final_output == {"n": 7, "trail": [5]}
    assert seen == {"last": {"n": 1, "trail": [1]}, "input": {"n": 0, "trail": []}, "a": {"n": 1, "trail": [1]},
                    "missing": None}
    assert [(s.name, s.skipped, s.output) for s in r.stage_results] == [
        ("a", False, {"n": 1, "trail": [1]}), ("skip", True, None), ("raises", True, None), ("b", False, {"n": 7, "trail": [5]})]
    assert r.stage_results[1].usage is None and r.stage_results[1].cost_usd is None
    assert r.shared_state == {} and r.cost_total_usd == 0.0 and r.usage_total.total_tokens == 0
    assert repr(r) == f'PipelineResult(pipeline_name="p", run_id={r.run_id}, stage_count=4)'
    assert repr(r.stage_results[1]).startswith('StageResult(name="skip", skipped=true, duration_ms=')


def test_start_takes_a_keyword_named_self_as_input():
    seen = {}

    def cond(state):
        seen["input"] = state.input
        return True

    p = PipelineBuilder("p").stage(Stage("a", adder(1), condition=cond)).build()

    async def go():
        return await (await p.start(self=1, n=0, trail=[])).result()

    assert run(go()).final_output == {"n": 1, "trail": [1]}
    assert seen["input"] == {"self": 1, "n": 0, "trail": []}


def test_parallel_joins_and_failures():
    wait_all = PipelineBuilder("w").parallel(ParallelStage("fan", [Stage("z", adder(1, 0.05)), Stage("a", adder(2))])).build()
    first = PipelineBuilder("f").parallel(
        ParallelStage("fan", [Stage("slow", adder(1, 5)), Stage("fast", adder(2))], JoinStrategy.FirstCompletes)).build()
    broken = PipelineBuilder("b").parallel(ParallelStage("fan", [Stage("ok", adder(1)), Stage("bad", failing())])).build()
    seq_broken = PipelineBuilder("s").stage(Stage("bad", failing())).stage(Stage("never", adder(1))).build()

    async def go(p):
        h = await p.start(n=10, trail=[])
        return await h.result()

    r = run(go(wait_all))
    assert list(r.final_output) == ["a", "z"] and r.final_output["z"]["n"] == 11
    assert run(go(first)).final_output == {"fast": {"n": 12, "trail": [2]}}
    with pytest.raises(PipelineError, match=r"^stage 'fan::bad' failed: "):
        run(go(broken))
    with pytest.raises(DrovikError, match=r"^stage 'bad' failed: .*boom"):
        run(go(seq_broken))


def test_stage_and_total_timeouts():
    per_stage = PipelineBuilder("p").stage(Stage("slow", adder(1, 5))).timeout_per_stage(0.1).build()
    total = PipelineBuilder("t").stage(Stage("slow", adder(1, 5))).total_timeout(0.5).build()

    async def go(p):
        h = await p.start(n=0, trail=[])
        return await h.result()

    with pytest.raises(PipelineError, match=r"^stage 'slow' failed: "):
        run(go(per_stage))
    with pytest.raises(PipelineError, match=r"^pipeline timed out after 500ms$"):
        run(go(total))


def _blocking_on_persist(blocker, late):
    return (PipelineBuilder("p").stage(Stage("a", adder(1))).stage(Stage("b", adder(2), condition=late("condition")))
            .on_persist(blocker).on_persist_json(late("on_persist_json")))


def _blocking_condition(blocker, late):
    return (PipelineBuilder("p").stage(Stage("a", adder(1), condition=blocker, input_mapper=late("input_mapper")))
            .on_persist(late("on_persist")))


def _blocking_branch_condition(blocker, late):
    return PipelineBuilder("p").parallel(ParallelStage("g", [Stage("x", adder(1), condition=blocker),
                                                             Stage("y", adder(2), condition=late("branch condition"))]))


@pytest.mark.parametrize("make", [_blocking_on_persist, _blocking_condition, _blocking_branch_condition])
def test_a_timed_out_run_calls_no_callback_after_the_one_that_held_it(make):
    # A plain callback that blocks past the total timeout holds back the cancellation of the stage loop: once it
    # returns, the loop must call no further callback and start no further stage.
    late_calls = []
    returned = threading.Event()

    def blocker(arg):
        threading.Event().wait(0.6)
        returned.set()
        return True

    def late(name):
        def callback(arg):
            if returned.is_set():
                late_calls.append(name)
            return {"n": 0, "trail": []} if name == "input_mapper" else True
        return callback

    p = make(blocker, late).total_timeout(0.2).build()

    async def go():
        h = await p.start(n=0, trail=[])
        with pytest.raises(PipelineError, match=r"^pipeline timed out after 200ms$"):
            await h.result()
        [e async for e in h.stream_events()]  # ends once the dropped stage loop has let go of the run
        await asyncio.to_thread(returned.wait, 5)

    run(go())
    assert returned.is_set() and late_calls == []


def test_start_errors_are_raised_by_the_call():
    dup = PipelineBuilder("d").stage(Stage("a", adder(1))).stage(Stage("a", adder(2))).build()
    with pytest.raises(RuntimeError):
        dup.start()  # no running event loop

    async def go():
        with pytest.raises(PipelineError, match="^pipeline validation failed: duplicate stage name: 'a'$"):
            dup.start()
        with pytest.raises(TypeError):
            dup.start(1)

    run(go())


# ---- handler, events, control -------------------------------------------------------------------------


def test_event_stream_progress_and_handler_states():
    p = (PipelineBuilder("p").stage(Stage("a", adder(1)))
         .parallel(ParallelStage("g", [Stage("x", adder(2))])).build())

    async def go():
        h = await p.start(n=0, trail=[])
        events = [e async for e in h.stream_events()]
        assert h.progress().current_stage_index == 2 and h.progress().percent == 100.0
        r = await h.result()
        assert h.progress() is None
        with pytest.raises(RuntimeError, match="^Handler already consumed$"):
            await h.result()
        with pytest.raises(RuntimeError, match="^Handler already consumed$"):
            await h.abort()
        with pytest.raises(StopAsyncIteration):
            await h.stream_events().__anext__()
        assert repr(h) == "PipelineHandler(...)"
        return r, events

    r, events = run(go())
    progress = [e for e in events if e.event.event_type == "drovik::ProgressEvent" and e.event.kind == "Pipeline"]
    assert [(e.stage_name, e.event.current, e.event.percent) for e in progress] == [("a", 1, 50.0), ("g", 2, 100.0)]
    assert {e.workflow_run_id for e in events} == {"00000000-0000-0000-0000-000000000000"}
    assert any(e.branch_name == "x" for e in events) and all(e.branch_name is None for e in events if e.stage_name == "a")
    assert repr(progress[0]) == 'PipelineEvent(stage_name="a", branch_name=None)'
    assert 'branch_name=Some("x")' in repr(next(e for e in events if e.branch_name))
    assert r.final_output == {"x": {"n": 3, "trail": [1, 2]}}


# A handler call cancelled at once still acts: an abort aborts the run, and a pause or a result() consumes the
# handler (the handle it took goes with the cancelled call, which aborts the run). Repeated: the cancel races with
# the run time's threads.
@pytest.mark.parametrize("call, error, message", [
    ("abort", PipelineError, "^pipeline was aborted$"),
    ("pause", RuntimeError, "^Handler already consumed$"),
    ("result", RuntimeError, "^Handler already consumed$"),
])
@pytest.mark.parametrize("cancel", ["cancel", "wait_for-0"])
def test_a_call_cancelled_at_once_still_acts(call, error, message, cancel):
    p = PipelineBuilder("p").stage(Stage("slow", adder(1, 30))).build()

    async def go():
        for _ in range(5):
            h = await p.start(n=0, trail=[])
            awaitable = getattr(h, call)()
            if cancel == "cancel":
                awaitable.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await awaitable
            else:
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(awaitable, 0)
            with pytest.raises(error, match=message):
                await h.result()

    run(go())


def test_abort_snapshot_and_commands_after_the_end():
    p = PipelineBuilder("p").stage(Stage("slow", adder(1, 5))).build()

    async def go():
        h = await p.start(n=0, trail=[])
        with pytest.raises(PipelineError, match="^channel closed$"):
            await h.snapshot()
        assert await h.abort() is None
        with pytest.raises(PipelineError, match="^pipeline was aborted$"):
            await h.result()
        h2 = await p.start(n=0, trail=[])
        await h2.abort()
        await asyncio.sleep(0.1)
        with pytest.raises(PipelineError, match="^channel closed$"):
            await h2.pause()
        with pytest.raises(RuntimeError, match="^Handler already consumed$"):
            await h2.result()

    run(go())


def test_persistence_callbacks_sync_async_and_failing():
    typed, texts, async_seen = [], [], []

    async def async_json(text):
        await asyncio.sleep(0)
        async_seen.append(json.loads(text)["current_stage_index"])

    def disk_full(snapshot):
        raise RuntimeError("disk full")

    p1 = (PipelineBuilder("p").stage(Stage("a", adder(1))).stage(Stage("b", adder(2), condition=lambda s: False))
          .on_persist(typed.append).on_persist_json(async_json).build())
    p2 = (PipelineBuilder("q").stage(Stage("a", adder(1))).on_persist(disk_full).on_persist_json(texts.append).build())

    async def go(p):
        h = await p.start(n=0, trail=[])
        return await h.result()

    run(go(p1))
    assert [s.current_stage_index for s in typed] == [1, 2] and async_seen == [1, 2]
    assert isinstance(typed[0], PipelineSnapshot) and [c.name for c in typed[1].completed_stages] == ["a", "b"]
    assert run(go(p2)).final_output["n"] == 1 and texts == []  # the failing typed callback skips the JSON one
    run(go(p1))  # the callbacks went with the first start
    assert len(typed) == 2


def nested(levels):
    value = "leaf"
    for _ in range(levels):
        value = {"k": value}
    return value


@pytest.mark.parametrize("output_levels, input_levels, written", [
    (124, 0, True), (125, 0, False),  # a stage's output sits three levels down
    (0, 125, True), (0, 126, False),  # the input two (the keyword arguments make an object)
])
def test_a_snapshot_is_written_only_when_it_reads_back(output_levels, input_levels, written):
    @step
    async def make(ctx, ev: StartEvent) -> StopEvent:
        return StopEvent(result=nested(output_levels))

    texts, typed = [], []
    p = (PipelineBuilder("p").stage(Stage("a", Workflow("make", [make])))
         .stage(Stage("b", adder(1), condition=lambda s: False))
         .on_persist(typed.append).on_persist_json(texts.append).build())

    async def go():
        return await (await p.start(v=nested(input_levels))).result()

    assert run(go()).stage_results[0].output == nested(output_levels)
    assert [PipelineSnapshot.from_json(t).current_stage_index for t in texts] == ([1, 2] if written else [])
    for snapshot in typed:
        if written:
            assert PipelineSnapshot.from_json(snapshot.to_json()).input == {"v": nested(input_levels)}
        else:
            with pytest.raises(PipelineError, match="^serialization error: recursion limit exceeded: "):
                snapshot.to_json()


def test_async_callback_into_a_checkpoint_store_and_resume_from_it(tmp_path):
    store = FileCheckpointStore(str(tmp_path / "cp.db"))

    async def save(snapshot):
        await store.save(WorkflowCheckpoint(snapshot.pipeline_name, run_id=snapshot.run_id,
                                            metadata={"pipeline_snapshot": snapshot.to_json()}))

    async def go():
        pipeline = (PipelineBuilder("three").stage(Stage("a", adder(1))).stage(Stage("b", adder(10, 5)))
                    .stage(Stage("c", adder(100))).on_persist(save).build())
        h = await pipeline.start(n=0, trail=[])
        await wait_for_stage(h, 2)
        await h.abort()
        with pytest.raises(PipelineError):
            await h.result()
        [cp] = await store.list()
        snap = PipelineSnapshot.from_json(cp.metadata["pipeline_snapshot"])
        assert snap.current_stage_index == 1
        h2 = await three_stage().resume(snap)
        return await h2.result()

    r = run(go())
    assert r.final_output == {"n": 111, "trail": [1, 10, 100]}


@pytest.mark.parametrize("hook, output", [("condition", {"n": 1, "trail": [1]}), ("input_mapper", {"n": 6, "trail": [5, 1]})])
@pytest.mark.parametrize("how", ["start", "resume"])
def test_the_handler_is_handed_out_while_the_first_stage_callback_runs(how, hook, output):
    gate = threading.Event()

    def held(state):
        gate.wait(60)
        return True if hook == "condition" else {"n": 5, "trail": [5]}

    async def go():
        p = PipelineBuilder("p").stage(Stage("a", adder(1), **{hook: held})).build()
        if how == "start":
            pending = p.start(n=0, trail=[])
        else:
            pending = p.resume(PipelineSnapshot.from_json(json.dumps({
                "pipeline_name": "p", "run_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                "timestamp": "2025-01-02T03:04:05Z", "current_stage_index": 0, "completed_stages": [],
                "active_snapshots": [], "shared_state": {}, "input": {"n": 0, "trail": []}})))
        try:
            handler = await asyncio.wait_for(pending, 30)
        finally:
            gate.set()
        return (await handler.result()).final_output

    assert run(go()) == output


# ---- snapshots ---------------------------------------------------------------------------------------


def test_pause_in_the_second_stage_and_resume_in_this_process():
    async def go():
        whole = await (await three_stage().start(n=0, trail=[])).result()
        p = three_stage(slow_second=5)
        h = await p.start(n=0, trail=[])
        await wait_for_stage(h, 2)
        snap = await h.pause()
        with pytest.raises(RuntimeError, match="^Handler already consumed$"):
            await h.result()
        assert (snap.current_stage_index, len(snap.completed_stages), snap.active_snapshots) == (1, 1, [])
        assert snap.input == {"n": 0, "trail": []} and snap.shared_state == {}
        assert snap.timestamp.endswith("+00:00") and len(snap.run_id) == 36
        assert repr(snap) == 'PipelineSnapshot(pipeline_name="three", current_stage_index=1, completed_stages=1)'
        resumed = await (await three_stage().resume(snapshot=snap)).result()
        assert resumed.run_id == snap.run_id
        return whole, resumed

    whole, resumed = run(go())
    assert resumed.final_output == whole.final_output
    assert [s.name for s in resumed.stage_results] == ["a", "b", "c"]


def test_resume_checks_the_snapshot():
    text = json.dumps({"pipeline_name": "three", "run_id": "6F9619FF8B86D011B42D00C04FC964FF",
                       "timestamp": "2025-01-02T03:04:05.120500Z", "current_stage_index": 4, "completed_stages": [],
                       "active_snapshots": [], "shared_state": {"k": [1]}, "input": {"n": 0, "trail": []}})
    snap = PipelineSnapshot.from_json(text)
    assert snap.run_id == "6f9619ff-8b86-d011-b42d-00c04fc964ff" and snap.timestamp == "2025-01-02T03:04:05.120500+00:00"
    assert snap.shared_state == {"k": [1]}

    async def go(s):
        return await (await three_stage().resume(s)).result()

    with pytest.raises(PipelineError, match="^pipeline validation failed: snapshot stage index 4 exceeds pipeline stage count 3$"):
        run(go(snap))
    other = PipelineSnapshot.from_json(text.replace('"three"', '"other"').replace('"current_stage_index": 4', '"current_stage_index": 3'))
    with pytest.raises(PipelineError, match="snapshot pipeline name 'other' does not match this pipeline 'three'"):
        run(go(other))
    at_end = PipelineSnapshot.from_json(text.replace('"current_stage_index": 4', '"current_stage_index": 3'))
    r = run(go(at_end))
    assert r.final_output == {"n": 0, "trail": []} and r.shared_state == {"k": [1]} and r.stage_results == []
    with pytest.raises(TypeError, match="snapshot"):
        run(go("not a snapshot"))


@pytest.mark.parametrize("text, fragment", [
    ("{}", "missing field `pipeline_name`"),
    ('{"pipeline_name": "p"} x', "trailing characters"),
    ("[1]", "invalid"),
])
def test_snapshot_json_errors(text, fragment):
    with pytest.raises(PipelineError) as e:
        PipelineSnapshot.from_json(text)
    assert str(e.value).startswith("serialization error: ") and fragment in str(e.value) and " at line " in str(e.value)
    with pytest.raises(TypeError, match="json"):
        PipelineSnapshot.from_json(b"{}")


def test_snapshot_data_is_never_unpickled():
    # A value shaped like pickled data stays a plain value: reading a snapshot only ever builds JSON values.
    payload = {"__reduce__": ["os.system", ["echo pwned"]], "py/object": "os.system", "b": [128, 4, 149]}
    text = json.dumps({"pipeline_name": "p", "run_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                       "timestamp": "2025-01-02T03:04:05Z", "current_stage_index": 0, "completed_stages": [
                           {"name": "a", "output": payload, "skipped": False, "duration_ms": 1}],
                       "active_snapshots": [], "shared_state": {"s": payload}, "input": payload})
    snap = PipelineSnapshot.from_json(text)
    assert snap.input == payload and snap.shared_state == {"s": payload}
    assert snap.completed_stages[0].output == payload
    got = snap.shared_state
    got["s"]["b"].append(1)
    assert snap.shared_state == {"s": payload}  # every read is a fresh copy


def test_active_snapshots_survive_reading_and_writing():
    wf_snap = {"version": 1, "workflow_name": "wf", "run_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
               "timestamp": "2025-01-02T03:04:05Z", "context_state": {"k": {"Json": 1}}, "collected_events": {},
               "pending_events": [], "metadata": {}}
    base = {"pipeline_name": "p", "run_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "timestamp": "2025-01-02T03:04:05Z",
            "current_stage_index": 0, "completed_stages": [], "shared_state": {}, "input": None}
    snap = PipelineSnapshot.from_json(json.dumps({**base, "active_snapshots": [
        {"stage_name": "s", "workflow_snapshot": wf_snap}, {"stage_name": "g", "branch_name": "", "workflow_snapshot": wf_snap}]}))
    a, b = snap.active_snapshots
    assert isinstance(a, ActiveWorkflowSnapshot) and a.branch_name is None and b.branch_name == ""
    assert repr(b) == 'ActiveWorkflowSnapshot(stage_name="g", branch_name=Some(""))'
    assert json.loads(a.workflow_snapshot_json())["workflow_name"] == "wf"
    snap.active_snapshots.append(1)
    assert len(snap.active_snapshots) == 2
    assert PipelineSnapshot.from_json(snap.to_json_pretty()).to_json() == snap.to_json()


CHILD_PAUSE = r"""
import asyncio, os, sys
sys.path.insert(0, {here!r})
from pipeline_defs import three_stage

async def main():
    h = await three_stage(slow_second=5).start(n=0, trail=[])
    while h.progress().current_stage_index < 2:
        await asyncio.sleep(0.01)
    snap = await h.pause()
    tmp = {path!r} + ".tmp"
    with open(tmp, "w") as f:
        f.write(snap.to_json())
    os.replace(tmp, {path!r})
    print(snap.current_stage_index)
asyncio.run(main())
"""

CHILD_RESUME = r"""
import asyncio, json, sys
sys.path.insert(0, {here!r})
from drovik import PipelineSnapshot
from pipeline_defs import three_stage

async def main():
    with open({path!r}) as f:
        snap = PipelineSnapshot.from_json(f.read())
    r = await (await three_stage().resume(snap)).result()
    print(json.dumps({{"out": r.final_output, "run_id": r.run_id, "stages": [s.name for s in r.stage_results]}}))
asyncio.run(main())
"""


def test_pause_in_one_process_and_resume_in_another(python_child, tmp_path):
    here = os.path.dirname(__file__)
    path = str(tmp_path / "snapshot.json")
    assert python_child(CHILD_PAUSE.format(here=here, path=path)).stdout.strip() == "1"
    saved = PipelineSnapshot.from_json(open(path).read())
    resumed = json.loads(python_child(CHILD_RESUME.format(here=here, path=path)).stdout)

    async def whole():
        return await (await three_stage().start(n=0, trail=[])).result()

    assert resumed["out"] == run(whole()).final_output
    assert resumed["run_id"] == saved.run_id and resumed["stages"] == ["a", "b", "c"]


def test_live_objects_travel_between_stages_through_the_shared_registry():
    import threading
    lock = threading.Lock()

    @step
    async def make(ctx, ev: StartEvent) -> StopEvent:
        return StopEvent(result={"lock": lock})

    @step
    async def check(ctx, ev: StartEvent) -> StopEvent:
        got = ev.lock if hasattr(ev, "lock") else ev.g["lock"]
        return StopEvent(result={"lock": got, "same": got is lock})

    p = (PipelineBuilder("live").stage(Stage("a", Workflow("make", [make])))
         .parallel(ParallelStage("g", [Stage("x", Workflow("check", [check])), Stage("y", Workflow("check", [check]))]))
         .stage(Stage("c", Workflow("check", [check]), input_mapper=lambda s: s.stage_result("g")["x"]))
         .build())

    async def go():
        return await (await p.start()).result()

    r = run(go())
    assert r.final_output["same"] is True and r.final_output["lock"] is lock
    assert r.stage_results[1].output["y"]["same"] is True


def test_dropping_the_handler_aborts_the_run_and_odd_settings_still_run():
    ran = []

    @step
    async def record(ctx, ev: StartEvent) -> StopEvent:
        ran.append(ev.n)
        return StopEvent(result={"n": ev.n + 1, "trail": []})

    slow_then_record = (PipelineBuilder("p").stage(Stage("slow", adder(1, 0.3)))
                        .stage(Stage("rec", Workflow("rec", [record]))).build())

    async def dropped():
        h = await slow_then_record.start(n=0, trail=[])
        del h
        await asyncio.sleep(0.6)

    run(dropped())
    assert ran == []

    empty = PipelineBuilder("e").stage(Stage("a", Workflow("none", []))).build()
    odd = (PipelineBuilder("o").stage(Stage("a", adder(1))).retry_config(drovik.RetryConfig(max_retries=2))
           .total_timeout(0).no_total_timeout().on_persist(None).build())

    async def go():
        return await (await odd.start(n=0, trail=[])).result()

    assert run(go()).final_output == {"n": 1, "trail": [1]}  # the None callback fails each persist, logged only

    async def start_empty():
        with pytest.raises(ValueError):
            empty.start()

    run(start_empty())


@pytest.mark.parametrize("hook", ["async on_persist", "later condition"])
def test_a_callbacks_model_call_counts_in_the_run_of_the_step_that_started_the_pipeline(hook):
    # The stages' runs set their own run in the context they share with the caller; a callback that comes after
    # a stage still counts its model calls in the caller's run.
    async def call(model):
        return await model.complete([drovik.ChatMessage.user("inner")])

    async def go():
        with MockOpenAI() as srv:
            srv.push(Reply.chat("inner", usage={"prompt_tokens": 100, "completion_tokens": 0, "total_tokens": 100}))
            model = drovik.CompletionModel.openai(
                options=drovik.ProviderOptions(api_key="sk-test", base_url=srv.url, model="gpt-mock"))

            async def on_persist(snapshot):
                await call(model)

            def condition(state):
                return asyncio.run(call(model)).content == "inner"

            b = PipelineBuilder("p").stage(Stage("a", adder(1)))
            if hook == "async on_persist":
                b.on_persist(on_persist)
            else:
                b.stage(Stage("b", adder(2), condition=condition))
            p = b.build()

            @step
            async def outer(ctx, ev: StartEvent) -> StopEvent:
                await (await p.start(n=0, trail=[])).result()
                return StopEvent(result="ok")

            return await (await Workflow("w", [outer]).run()).result()

    assert run(go()).usage_total.prompt_tokens == 100


def test_what_a_stage_callable_returns_is_read_in_the_callers_context_into_the_runs_registry():
    # The truth test of a condition's answer and the conversion of an input mapper's (which reaches a live
    # object's __drovik_serialize__) run Python code: it sees the context of the step that started the pipeline,
    # while the live objects of the answer go to the pipeline's own registry, where its stages read them back.
    import contextvars
    caller = contextvars.ContextVar("caller")
    seen = []
    lock = threading.Lock()

    class Truth:
        def __bool__(self):
            seen.append(("condition", caller.get(None)))
            return True

    class Live:
        def __drovik_serialize__(self):
            seen.append(("input_mapper", caller.get(None)))
            return b"live"

    live = Live()

    @step
    async def check(ctx, ev: StartEvent) -> StopEvent:
        return StopEvent(result={"lock": ev.lock is lock, "live": ev.live is live})

    p = (PipelineBuilder("p")
         .stage(Stage("a", Workflow("check", [check]), input_mapper=lambda s: {"lock": lock, "live": live},
                      condition=lambda s: Truth()))
         .build())

    @step
    async def outer(ctx, ev: StartEvent) -> StopEvent:
        caller.set("the caller")
        return StopEvent(result=(await (await p.start()).result()).final_output)

    async def go():
        return await (await Workflow("w", [outer]).run()).result()

    assert run(go()).result == {"lock": True, "live": True}
    assert seen == [("condition", "the caller"), ("input_mapper", "the caller")]


def test_live_objects_of_a_pipeline_started_inside_a_step_are_read_from_its_own_registry():
    # The step's context names the step's run's registry; the pipeline's values live in the pipeline's: its input,
    # what its stages hand on (read by a later stage's input mapper), its result and its events.
    lock = threading.Lock()
    seen = {}

    @step
    async def make(ctx, ev: StartEvent) -> StopEvent:
        ctx.write_event_to_stream(Event("made", lock=ev.lock))
        return StopEvent(result={"lock": ev.lock, "given": ev.lock is lock})

    @step
    async def check(ctx, ev: StartEvent) -> StopEvent:
        return StopEvent(result={"lock": ev.lock, "same": ev.lock is lock})

    def mapper(state):
        seen["mapper"] = state.stage_result("a")["lock"] is lock
        return state.stage_result("a")

    p = (PipelineBuilder("p").stage(Stage("a", Workflow("make", [make])))
         .stage(Stage("b", Workflow("check", [check]), input_mapper=mapper)).build())

    @step
    async def outer(ctx, ev: StartEvent) -> StopEvent:
        h = await p.start(lock=lock)
        streamed = [e.event for e in [e async for e in h.stream_events()] if e.event.event_type == "made"]
        seen["streamed"] = [e.lock is lock for e in streamed]
        r = await h.result()
        seen["given"] = r.stage_results[0].output["given"]
        seen["final"] = (r.final_output["same"], r.final_output["lock"] is lock)
        return StopEvent(result="ok")

    async def go():
        return await (await Workflow("w", [outer]).run()).result()

    assert run(go()).result == "ok"
    assert seen == {"mapper": True, "streamed": [True], "given": True, "final": (True, True)}


CHILD_SYSTEM_EXIT = """
import asyncio, json, sys
sys.path.insert(0, {here!r})
from drovik import PipelineBuilder, Stage, StartEvent, StopEvent, Workflow, step
from pipeline_defs import adder

def leave(state):
    raise SystemExit(3)

@step
async def given(ctx, ev: StartEvent) -> StopEvent:
    return StopEvent(result=ev.to_dict())

async def main():
    p = (PipelineBuilder("p").stage(Stage("a", adder(1), condition=leave))
         .stage(Stage("b", Workflow("given", [given]), input_mapper=leave)).build())
    r = await (await p.start(n=0, trail=[])).result()
    print(json.dumps([[s.name, s.skipped, s.output] for s in r.stage_results]))

asyncio.run(main())
"""


def test_a_stage_callable_raising_system_exit_is_printed_like_any_exception(python_child):
    # Printed in the usual form, and the stage skipped or given null, as for any other exception: not an exit of the
    # interpreter from the worker thread that ran the callable (which never ends).
    proc = python_child(CHILD_SYSTEM_EXIT.format(here=os.path.dirname(os.path.abspath(__file__))))
    assert json.loads(proc.stdout) == [["a", True, None], ["b", False, None]]
    assert proc.stderr.count("SystemExit: 3") == 2
