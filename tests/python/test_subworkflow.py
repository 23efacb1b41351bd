"""Workflows used as steps of other workflows: SubWorkflowStep, ParallelSubWorkflowsStep and their runs."""
import asyncio
import inspect
import json
import math
import threading

import pytest

from drovik import (Event, JoinStrategy, ParallelSubWorkflowsStep, RetryConfig, StopEvent, SubWorkflowStep,
                    Workflow, WorkflowBuilder, step)

START = "drovik::StartEvent"


@step
def echo(ctx, ev):
    return StopEvent(result={"child_saw": ev.to_dict()})


CHILD = Workflow("child", [echo])


def child_returning(value, name="child", delay=0.0):
    @step
    async def produce(ctx, ev):
        if delay:
            await asyncio.sleep(delay)
        return StopEvent(result=value)

    return Workflow(name, [produce])


def parent_of(*sub_steps, collect=None, timeout=None):
    """A parent whose sub-workflow steps start on the start event; `collect` gets their output events."""
    b = WorkflowBuilder("parent")
    for s in sub_steps:
        if isinstance(s, SubWorkflowStep):
            b.add_subworkflow_step(s)
        else:
            b.add_parallel_subworkflows(s)
    if collect is not None:
        b.step(collect)
    if timeout is not None:
        b.timeout(timeout)
    return b.build()


async def result_of(workflow, **kwargs):
    handler = await workflow.run(**kwargs)
    return await handler.result()


# ---- the description objects ----------------------------------------------------------------------------


def test_constructor_signatures():
    assert str(inspect.signature(SubWorkflowStep)) == (
        "(name, accepts, emits, workflow, timeout=None, retry_config=None)")
    assert str(inspect.signature(ParallelSubWorkflowsStep)) == "(name, accepts, emits, branches, join_strategy=None)"


def test_sub_workflow_step_fields_and_repr():
    s = SubWorkflowStep("enrich", [START, 'q"t'], ["ignored"], CHILD, timeout=1.5)
    assert (s.name, s.accepts, s.emits) == ("enrich", [START, 'q"t'], ["ignored"])
    assert repr(s) == "SubWorkflowStep(name='enrich', accepts=[\"drovik::StartEvent\", \"q\\\"t\"], emits=[\"ignored\"])"
    s.accepts.append("x")  # a new list on every read
    assert s.accepts == [START, 'q"t']
    kw = SubWorkflowStep(name="n", accepts=(), emits=[], workflow=CHILD, timeout=None, retry_config=None)
    assert (kw.accepts, kw.emits) == ([], [])
    for attr in ("workflow", "timeout", "retry_config"):
        assert not hasattr(s, attr)
    with pytest.raises(AttributeError):
        s.name = "other"


@pytest.mark.parametrize(
    "kwargs, exc, arg",
    [
        ({"name": 1}, TypeError, "name"),
        ({"accepts": START}, TypeError, "accepts"),
        ({"accepts": [START, 1]}, TypeError, "accepts"),
        ({"emits": "x"}, TypeError, "emits"),
        ({"workflow": "child"}, TypeError, "workflow"),
        ({"workflow": WorkflowBuilder("b")}, TypeError, "workflow"),
        ({"timeout": "1"}, TypeError, "timeout"),
        ({"timeout": -0.5}, ValueError, "timeout"),
        ({"timeout": math.nan}, ValueError, "timeout"),
        ({"timeout": math.inf}, ValueError, "timeout"),
        ({"timeout": 2.0**64}, ValueError, "timeout"),
        ({"retry_config": {"max_retries": 0}}, TypeError, "retry_config"),
        ({"retry_config": 3}, TypeError, "retry_config"),
    ],
)
def test_sub_workflow_step_argument_errors(kwargs, exc, arg):
    args = {"name": "s", "accepts": [START], "emits": [], "workflow": CHILD, **kwargs}
    with pytest.raises(exc, match=arg):
        SubWorkflowStep(**args)


def test_parallel_step_fields_repr_and_join_strategy():
    branches = [SubWorkflowStep(f"b{i}", [START], [], CHILD) for i in range(3)]
    p = ParallelSubWorkflowsStep("fan", [START], ["x"], branches)
    assert (p.name, p.accepts, p.emits) == ("fan", [START], ["x"])
    assert p.join_strategy == JoinStrategy.WaitAll and p.join_strategy is JoinStrategy.WaitAll
    assert repr(p) == "ParallelSubWorkflowsStep(name='fan', branches=3, join_strategy=WaitAll)"
    first = ParallelSubWorkflowsStep("f", [], [], tuple(branches[:1]), join_strategy=JoinStrategy.FirstCompletes)
    assert repr(first) == "ParallelSubWorkflowsStep(name='f', branches=1, join_strategy=FirstCompletes)"
    assert repr(ParallelSubWorkflowsStep("e", [], [], [])) == (
        "ParallelSubWorkflowsStep(name='e', branches=0, join_strategy=WaitAll)")
    assert not hasattr(p, "branches")
    # the branch list was copied: changing the argument later changes nothing
    branches.clear()
    assert repr(p).startswith("ParallelSubWorkflowsStep(name='fan', branches=3")


def branch_gen():
    yield SubWorkflowStep("b", [START], [], CHILD)


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        ({"branches": "b"}, "branches"),
        ({"branches": branch_gen()}, "branches"),
        ({"branches": [CHILD]}, "branches"),
        ({"branches": None}, "branches"),
        ({"join_strategy": 1}, "join_strategy"),
        ({"join_strategy": "WaitAll"}, "join_strategy"),
        ({"accepts": "x"}, "accepts"),
    ],
)
def test_parallel_step_argument_errors(kwargs, arg):
    args = {"name": "p", "accepts": [START], "emits": [], "branches": [], **kwargs}
    with pytest.raises(TypeError, match=arg):
        ParallelSubWorkflowsStep(**args)


def test_nesting_is_bounded():
    w = CHILD
    for _ in range(128):
        sub = SubWorkflowStep("n", [START], [], w)
        w = WorkflowBuilder("p").add_subworkflow_step(sub).build()
    with pytest.raises(ValueError, match="argument 'workflow': sub-workflows nest deeper than 128 levels"):
        SubWorkflowStep("n", [START], [], w)
    # a parallel step is as deep as its deepest branch
    par = ParallelSubWorkflowsStep("p", [START], [], [SubWorkflowStep("a", [START], [], CHILD), sub])
    with pytest.raises(ValueError, match="nest deeper"):
        SubWorkflowStep("n", [START], [], WorkflowBuilder("w").add_parallel_subworkflows(par).build())


def test_join_strategy_members():
    assert (int(JoinStrategy.WaitAll), int(JoinStrategy.FirstCompletes)) == (0, 1)
    assert repr(JoinStrategy.FirstCompletes) == "JoinStrategy.FirstCompletes"
    assert JoinStrategy.WaitAll == 0 and JoinStrategy.WaitAll != JoinStrategy.FirstCompletes
    with pytest.raises(TypeError):
        JoinStrategy()


def test_builder_takes_sub_steps_and_counts_a_sub_step_as_a_step():
    sub = SubWorkflowStep("s", [START], [], CHILD)
    par = ParallelSubWorkflowsStep("p", [START], [], [sub])
    b = WorkflowBuilder("w")
    assert b.add_subworkflow_step(sub) is b
    assert b.add_parallel_subworkflows(step=par) is b
    assert repr(b) == "WorkflowBuilder(name=\"w\", steps=0, timeout=Some(300.0))"  # regular steps only
    assert isinstance(b.build(), Workflow)
    assert isinstance(WorkflowBuilder("only_sub").add_subworkflow_step(sub).build(), Workflow)
    assert isinstance(WorkflowBuilder("only_par").add_parallel_subworkflows(par).build(), Workflow)
    for bad in (par, echo, CHILD, None):
        with pytest.raises(TypeError, match="step"):
            WorkflowBuilder("w").add_subworkflow_step(bad)
    for bad in (sub, echo, None):
        with pytest.raises(TypeError, match="step"):
            WorkflowBuilder("w").add_parallel_subworkflows(bad)
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        WorkflowBuilder("empty").build()


# ---- runs with one child --------------------------------------------------------------------------------


async def test_child_runs_on_the_parent_event_and_returns_as_an_output_event():
    seen = {}

    @step
    def start(ctx, ev):
        return Event("go", n=ev.n, tag="t")

    @step(accepts=["enrich::output"])
    async def finish(ctx, ev):
        seen["type"] = ev.event_type
        seen["thread_is_loop"] = threading.current_thread() is threading.main_thread()
        return StopEvent(result=ev.to_dict())

    @step
    async def child_step(ctx, ev):
        seen["child_thread_is_loop"] = threading.current_thread() is threading.main_thread()
        return StopEvent(result={"sum": ev.n + 1, "tag": ev.tag})

    child = Workflow("child", [child_step])
    # the declared emits list does not name the output event
    sub = SubWorkflowStep("enrich", ["go"], ["something_else"], child)
    parent = WorkflowBuilder("parent").step(start).step(finish).add_subworkflow_step(sub).build()
    result = await result_of(parent, n=41)
    assert result.result == {"sum": 42, "tag": "t"}
    assert seen == {"type": "enrich::output", "thread_is_loop": True, "child_thread_is_loop": True}


async def test_the_child_input_is_the_parent_events_json_form():
    @step(accepts=["direct::output"])
    def collect(ctx, ev):
        return StopEvent(result=ev.to_dict())

    # a start event's JSON form wraps its data: the child sees it under "data"
    result = await result_of(parent_of(SubWorkflowStep("direct", [START], [], CHILD), collect=collect), a=[1, 2])
    assert result.result == {"child_saw": {"data": {"a": [1, 2]}}}


async def test_a_scalar_child_result_is_the_output_events_data():
    @step(accepts=["s::output"])
    def collect(ctx, ev):
        return StopEvent(result=ev.to_dict())

    parent = parent_of(SubWorkflowStep("s", [START], [], child_returning(7)), collect=collect)
    assert (await result_of(parent)).result == 7


async def test_a_child_without_steps_fails_the_parent_run_before_it_starts():
    ran = []

    @step
    def other(ctx, ev):
        ran.append(True)
        return StopEvent(result=None)

    sub = SubWorkflowStep("s", ["never"], [], Workflow("empty_child", []))
    parent = WorkflowBuilder("p").step(other).add_subworkflow_step(sub).build()
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        await parent.run()
    assert ran == []


async def test_concurrent_parent_runs_keep_their_children_apart():
    @step
    def counted(ctx, ev):
        return StopEvent(result=ev.data["i"])

    @step(accepts=["c::output"])
    def collect(ctx, ev):
        return StopEvent(result=ev.to_dict())

    parent = parent_of(SubWorkflowStep("c", [START], [], Workflow("child", [counted])), collect=collect)
    results = await asyncio.gather(*(result_of(parent, i=i) for i in range(4)))
    assert [r.result for r in results] == [0, 1, 2, 3]


async def test_children_nest():
    @step(accepts=["inner::output"])
    def relay(ctx, ev):
        return StopEvent(result={"via_middle": ev.to_dict()})

    middle = parent_of(SubWorkflowStep("inner", [START], [], child_returning("deep")), collect=relay)

    @step(accepts=["outer::output"])
    def collect(ctx, ev):
        return StopEvent(result=ev.to_dict())

    parent = parent_of(SubWorkflowStep("outer", [START], [], middle), collect=collect)
    assert (await result_of(parent)).result == {"via_middle": "deep"}


class Live:
    pass


# A child run has a session-reference registry of its own, which is gone once its result reaches the parent:
# live objects do not cross between the two runs, and the run says so instead of handing over a dead marker.
async def test_live_objects_in_a_child_result_do_not_reach_the_parent():
    @step
    async def make(ctx, ev):
        return StopEvent(result={"obj": Live()})

    @step(accepts=["s::output"])
    def collect(ctx, ev):
        return StopEvent(result=type(ev.obj).__name__)

    parent = parent_of(SubWorkflowStep("s", [START], [], Workflow("c", [make]), retry_config=quick_retries(0)),
                       collect=collect)
    with pytest.raises(Exception, match="no longer available"):
        await result_of(parent)


async def test_live_objects_in_the_parent_event_do_not_reach_the_child():
    @step
    def start(ctx, ev):
        return Event("go", obj=Live())

    @step
    def child_reads(ctx, ev):
        return StopEvent(result=type(ev.obj).__name__)

    @step(accepts=["s::output"])
    def collect(ctx, ev):
        return StopEvent(result=ev.to_dict())

    sub = SubWorkflowStep("s", ["go"], [], Workflow("c", [child_reads]), retry_config=quick_retries(0))
    parent = WorkflowBuilder("p").step(start).step(collect).add_subworkflow_step(sub).build()
    with pytest.raises(Exception, match="no longer available"):
        await result_of(parent)


async def test_build_takes_a_copy_of_the_builders_sub_steps():
    seen = []

    @step(accepts=["one::output", "two::output"])
    async def collect(ctx, ev):
        seen.append(ev.event_type)
        await asyncio.sleep(0.05)  # a second output, if any, arrives meanwhile
        return StopEvent(result=ev.event_type)

    b = WorkflowBuilder("p").step(collect).add_subworkflow_step(SubWorkflowStep("one", [START], [], CHILD))
    first = b.build()
    b.add_subworkflow_step(SubWorkflowStep("two", [START], [], CHILD))
    assert (await result_of(first)).result == "one::output"
    assert seen == ["one::output"]
    seen.clear()
    await result_of(b.build())
    assert sorted(seen) == ["one::output", "two::output"]


# ---- parallel children ----------------------------------------------------------------------------------


async def test_wait_all_delivers_every_branch_output():
    got = {}
    lock = threading.Lock()

    @step(accepts=["b0::output", "b1::output", "b2::output"])
    def collect(ctx, ev):
        with lock:
            got[ev.event_type] = ev.to_dict()
            if len(got) < 3:
                return None
        return StopEvent(result=dict(got))

    branches = [SubWorkflowStep(f"b{i}", [START], [], child_returning({"i": i}, delay=0.02 * (3 - i)))
                for i in range(3)]
    parent = parent_of(ParallelSubWorkflowsStep("fan", [START], [], branches), collect=collect)
    result = await result_of(parent)
    assert result.result == {f"b{i}::output": {"i": i} for i in range(3)}


async def test_first_completes_takes_the_fastest_branch_and_cancels_the_rest():
    cancelled = asyncio.Event()
    outputs = []

    @step
    async def slow(ctx, ev):
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return StopEvent(result="slow")

    @step(accepts=["fast::output", "slow::output"])
    def collect(ctx, ev):
        outputs.append(ev.event_type)
        return StopEvent(result=ev.to_dict())

    branches = [SubWorkflowStep("slow", [START], [], Workflow("s", [slow])),
                SubWorkflowStep("fast", [START], [], child_returning("fast", delay=0.01))]
    par = ParallelSubWorkflowsStep("race", [START], [], branches, JoinStrategy.FirstCompletes)
    result = await result_of(parent_of(par, collect=collect))
    assert result.result == "fast" and outputs == ["fast::output"]
    await asyncio.wait_for(cancelled.wait(), 10)


# ---- failures -------------------------------------------------------------------------------------------


def quick_retries(n):
    return RetryConfig(max_retries=n, initial_delay_ms=1, max_delay_ms=1, jitter=False)


async def test_child_failures_fail_the_parent_after_the_retries():
    attempts = {"single": 0, "branch": 0, "timeout": 0, "inherited": 0}
    timed_out_cancelled = []

    def failing(key):
        @step
        def boom(ctx, ev):
            attempts[key] += 1
            raise ValueError(f"boom-{key}")

        return Workflow(f"failing_{key}", [boom])

    @step
    async def hangs(ctx, ev):
        attempts["timeout"] += 1
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            timed_out_cancelled.append(True)
            raise

    single = parent_of(SubWorkflowStep("enrich", [START], [], failing("single"), retry_config=quick_retries(1)))
    fan = parent_of(ParallelSubWorkflowsStep("fan", [START], [], [
        SubWorkflowStep("ok", [START], [], child_returning(1)),
        SubWorkflowStep("bad", [START], [], failing("branch"), retry_config=quick_retries(0)),
    ]))
    limited = parent_of(SubWorkflowStep("limited", [START], [], Workflow("h", [hangs]), timeout=0.05,
                                        retry_config=quick_retries(2)))
    # without settings of its own the step takes the parent workflow's
    inherited = (WorkflowBuilder("parent").retry_config(quick_retries(3))
                 .add_subworkflow_step(SubWorkflowStep("inh", [START], [], failing("inherited"))).build())
    outcomes = await asyncio.gather(result_of(single), result_of(fan), result_of(limited), result_of(inherited),
                                    return_exceptions=True)

    single_err, fan_err, limited_err, inherited_err = outcomes
    assert isinstance(single_err, RuntimeError)
    assert str(single_err).startswith("Workflow error: sub-workflow 'enrich' failed: ")
    assert "boom-single" in str(single_err)
    assert isinstance(fan_err, RuntimeError)
    assert "sub-workflow 'fan' failed" in str(fan_err) and "fan::bad" in str(fan_err)
    assert "boom-branch" in str(fan_err)
    assert isinstance(limited_err, RuntimeError)
    assert "sub-workflow 'limited' failed: step 'limited' timed out after 50ms" in str(limited_err)
    assert isinstance(inherited_err, RuntimeError) and "boom-inherited" in str(inherited_err)
    assert attempts == {"single": 2, "branch": 1, "timeout": 3, "inherited": 4}
    # each timed-out attempt's child run was aborted, which cancelled its coroutine step
    for _ in range(100):
        if len(timed_out_cancelled) == 3:
            break
        await asyncio.sleep(0.02)
    assert len(timed_out_cancelled) == 3


async def test_a_retried_child_can_succeed():
    tries = []

    @step
    def flaky(ctx, ev):
        tries.append(1)
        if len(tries) < 3:
            raise RuntimeError("not yet")
        return StopEvent(result=len(tries))

    @step(accepts=["f::output"])
    def collect(ctx, ev):
        return StopEvent(result=ev.to_dict())

    parent = parent_of(SubWorkflowStep("f", [START], [], Workflow("c", [flaky]), retry_config=quick_retries(5)),
                       collect=collect)
    assert (await result_of(parent)).result == 3


async def test_first_completes_skips_failed_branches_and_fails_when_all_fail():
    @step
    def boom(ctx, ev):
        raise ValueError("branch broke")

    def failing(name):
        return SubWorkflowStep(name, [START], [], Workflow(name, [boom]), retry_config=quick_retries(0))

    @step(accepts=["good::output"])
    def collect(ctx, ev):
        return StopEvent(result=ev.to_dict())

    mixed = ParallelSubWorkflowsStep("race", [START], [], [
        failing("bad"), SubWorkflowStep("good", [START], [], child_returning("won", delay=0.05))],
        JoinStrategy.FirstCompletes)
    assert (await result_of(parent_of(mixed, collect=collect))).result == "won"

    all_bad = ParallelSubWorkflowsStep("race", [START], [], [failing("a"), failing("b")], JoinStrategy.FirstCompletes)
    with pytest.raises(RuntimeError, match="sub-workflow 'race' failed: .*branch broke"):
        await result_of(parent_of(all_bad))


# ---- a child that stops waiting for input -------------------------------------------------------------

REQUEST = "drovik::InputRequestEvent"
RESPONSE = "drovik::InputResponseEvent"


def asking(request_id, name):
    @step
    async def ask(ctx, ev):
        return Event(REQUEST, request_id=request_id, prompt="?")

    @step(accepts=[RESPONSE])
    def answered(ctx, ev):
        return StopEvent(result=ev.response)

    return Workflow(name, [ask, answered])


def asking_first_time(timeout=None):
    """A child that asks for input in its first run only, and ends at once in the next."""
    runs = []

    @step
    async def ask_once(ctx, ev):
        runs.append(1)
        if len(runs) == 1:
            return Event(REQUEST, request_id="qa", prompt="?")
        return StopEvent(result="second run")

    return Workflow("c", [ask_once], timeout=timeout)


def withdrawing_cases():
    quick = quick_retries(1)
    return {
        # the asking branch loses and is cancelled
        "first completes": (ParallelSubWorkflowsStep("race", [START], [], [
            SubWorkflowStep("a", [START], [], asking("qa", "a")),
            SubWorkflowStep("b", [START], [], child_returning("b won", delay=0.2))], JoinStrategy.FirstCompletes),
            "b won", ["qa"]),
        # the second request is still queued in the parent when both askers are cancelled
        "two asking losers": (ParallelSubWorkflowsStep("race", [START], [], [
            SubWorkflowStep("a", [START], [], asking("qa", "a")),
            SubWorkflowStep("c", [START], [], asking("qc", "c")),
            SubWorkflowStep("b", [START], [], child_returning("b won", delay=0.2))], JoinStrategy.FirstCompletes),
            "b won", ["qa", "qc"]),
        # the step's timeout aborts the first attempt's child while it waits
        "step timeout": (SubWorkflowStep("one", [START], [], asking_first_time(), timeout=0.2, retry_config=quick),
                         "second run", ["qa"]),
        # the child's own timeout ends its first run while it waits
        "child timeout": (SubWorkflowStep("one", [START], [], asking_first_time(timeout=0.2), retry_config=quick),
                          "second run", ["qa"]),
    }


@pytest.mark.parametrize("case", list(withdrawing_cases()))
async def test_a_child_that_stops_waiting_withdraws_its_request(case):
    sub, value, withdrawn = withdrawing_cases()[case]
    got = []
    handler = await parent_asking_after(sub, got).run()
    # the child's output is routed, and the parent's own step pauses the run
    await parent_waits_for_its_own_request(handler)
    assert got == [value]
    for request_id in withdrawn:
        with pytest.raises(ValueError, match="no pending input request"):
            handler.respond_to_input(request_id, "late")
    await handler.respond_to_input("parent-q", "P")
    assert (await handler.result()).result == {"output": [value], "answer": "P"}


@pytest.mark.parametrize("attempt", range(8))
async def test_an_answer_racing_the_withdrawal_never_reaches_the_parents_steps(attempt):
    winning = asyncio.Event()

    @step
    async def wins(ctx, ev):
        winning.set()
        return StopEvent(result="b won")

    race = ParallelSubWorkflowsStep("race", [START], [], [
        SubWorkflowStep("a", [START], [], asking("qa", "a")),
        SubWorkflowStep("b", [START], [], Workflow("b", [wins]))], JoinStrategy.FirstCompletes)
    got = []
    handler = await parent_asking_after(race, got).run()
    await asyncio.wait_for(winning.wait(), 10)
    try:
        await handler.respond_to_input("qa", "late")
    except ValueError:
        pass  # already withdrawn
    await parent_waits_for_its_own_request(handler)
    await handler.respond_to_input("parent-q", "P")
    result = (await handler.result()).result
    assert result["answer"] == "P" and result["output"] in (["b won"], ["late"])


async def parent_waits_for_its_own_request(handler):
    for _ in range(500):
        record = json.loads(await handler.snapshot())["metadata"].get("__input_request")
        if record and record["request_id"] == "parent-q":
            return
        await asyncio.sleep(0.02)


def parent_asking_after(sub, got):
    """A parent that keeps the output of `sub` (or of any of its branches) in `got`, then asks "parent-q" and ends
    with that answer."""
    @step(accepts=[f"{name}::output" for name in ("one", "a", "b", "c")])
    async def then_ask(ctx, ev):
        got.append(ev.to_dict())
        return Event(REQUEST, request_id="parent-q", prompt="?")

    @step(accepts=[RESPONSE])
    def finish(ctx, ev):
        return StopEvent(result={"output": got, "answer": ev.response})

    b = WorkflowBuilder("parent").timeout(20).step(then_ask).step(finish)
    (b.add_subworkflow_step if isinstance(sub, SubWorkflowStep) else b.add_parallel_subworkflows)(sub)
    return b.build()


# ---- a snapshot of a parent whose child waits for input ---------------------------------------------------


def asking_after(gate, asked, request_id="qa", name="a"):
    """A child that asks `request_id` once `gate` is set (None: at once), and ends with the answer."""
    @step
    async def ask(ctx, ev):
        if gate is not None:
            await gate.wait()
        asked.append(request_id)
        return Event(REQUEST, request_id=request_id, prompt="?")

    @step(accepts=[RESPONSE])
    def answered(ctx, ev):
        return StopEvent(result=ev.response)

    return Workflow(name, [ask, answered])


@step(accepts=["one::output", "a::output"])
def child_output(ctx, ev):
    return StopEvent(result=ev.to_dict())


@pytest.mark.parametrize("shape", ["paused for the child", "child asks while paused", "branch"])
async def test_a_snapshot_holds_no_childs_request_as_the_parents_own(shape):
    gate, asked = asyncio.Event(), []
    if shape == "branch":
        sub = ParallelSubWorkflowsStep("race", [START], [], [
            SubWorkflowStep("a", [START], [], asking_after(None, asked)),
            SubWorkflowStep("b", [START], [], child_returning("b", delay=30))], JoinStrategy.FirstCompletes)
    else:
        sub = SubWorkflowStep("one", [START], [], asking_after(gate, asked))
    b = WorkflowBuilder("parent").timeout(30).step(child_output)
    (b.add_subworkflow_step if isinstance(sub, SubWorkflowStep) else b.add_parallel_subworkflows)(sub)
    handler = await b.build().run()

    if shape == "child asks while paused":
        await handler.pause()
        gate.set()
        for _ in range(500):  # the child's request then waits in the paused parent's queue
            if asked:
                break
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)
    else:
        gate.set()
        await parent_waits_for(handler, "qa")
        await handler.pause()
    snap = json.loads(await handler.snapshot())
    assert [e for e in snap["pending_events"] if e["event_type"] == REQUEST] == []

    # Only the child could take the answer: a run resumed from the snapshot has none, and refuses it ...
    resumed = await Workflow.resume(json.dumps(snap), [child_output])
    with pytest.raises(ValueError, match="no pending input request"):
        resumed.respond_to_input("qa", "late")
    await resumed.abort()
    with pytest.raises(RuntimeError, match="workflow aborted"):
        await resumed.result()

    # ... while the snapshotted run goes on, and its child still takes it.
    await handler.resume_in_place()
    await parent_waits_for(handler, "qa")
    await handler.respond_to_input("qa", "A")
    assert (await handler.result()).result == "A"


async def test_a_resumed_run_keeps_whose_request_its_record_is():
    @step(accepts=["again"])
    async def ask_own(ctx, ev):
        return Event(REQUEST, request_id="qa", prompt="?")

    @step(accepts=[RESPONSE])
    def own_answer(ctx, ev):
        return StopEvent(result=ev.response)

    async def resume_and_snapshot(snap, steps, waits=False):
        handler = await Workflow.resume(json.dumps(snap), steps)
        if waits:
            await parent_waits_for(handler, "qa")
        again = json.loads(await handler.snapshot())
        await handler.abort()
        return again

    b = WorkflowBuilder("parent").timeout(30).step(child_output)
    handler = await b.add_subworkflow_step(SubWorkflowStep("one", [START], [], asking_after(None, []))).build().run()
    await parent_waits_for(handler, "qa")
    childs = json.loads(await handler.snapshot())
    await handler.abort()

    # A snapshot of the resumed run still takes the recorded request for the child's ...
    second = await resume_and_snapshot(childs, [])
    # ... until the run asks a request of its own, under the same id.
    own = await resume_and_snapshot(dict(second, pending_events=[{"event_type": "again", "data": {}}]),
                                    [ask_own], waits=True)
    for snap, answered in ((second, False), (own, True)):
        assert snap["metadata"]["__input_request"]["request_id"] == "qa"
        resumed = await Workflow.resume(json.dumps(snap), [own_answer])
        if answered:
            await resumed.respond_to_input("qa", "mine")
            assert (await resumed.result()).result == "mine"
        else:
            with pytest.raises(ValueError, match="no pending input request"):
                resumed.respond_to_input("qa", "late")
            await resumed.abort()


def asking_twice():
    """Asks "q" and, answered "1", asks "q" again; ends with the second answer."""
    @step
    async def first(ctx, ev):
        return Event(REQUEST, request_id="q", prompt="first?")

    @step(accepts=[RESPONSE])
    def answered(ctx, ev):
        if ev.response == "1":
            return Event(REQUEST, request_id="q", prompt="again?")
        return StopEvent(result=ev.response)

    return [first, answered]


@pytest.mark.parametrize("asker", ["child", "the run", "a resumed run"])
async def test_a_request_asked_again_after_its_answer_pauses_the_run_again(asker):
    if asker == "child":
        b = WorkflowBuilder("parent").timeout(30).step(child_output)
        handler = await b.add_subworkflow_step(
            SubWorkflowStep("one", [START], [], Workflow("asker", asking_twice()))).build().run()
    else:
        handler = await Workflow("asker", asking_twice(), timeout=30).run()
    await parent_waits_for(handler, "q", "first?")
    if asker == "a resumed run":
        snap = await handler.snapshot()
        await handler.abort()
        with pytest.raises(RuntimeError, match="workflow aborted"):
            await handler.result()
        handler = await Workflow.resume(snap, asking_twice(), timeout=30)
    else:
        # The answer comes once the run no longer waits for the request.
        await handler.resume_in_place()
    await handler.respond_to_input("q", "1")
    await parent_waits_for(handler, "q", "again?")
    await handler.respond_to_input("q", "2")
    assert (await handler.result()).result == "2"


def waiting_at_once(shape):
    """A run in which "qa" and "qb" are asked at once, and which ends with both answers."""
    @step(accepts=["a::output", "b::output", RESPONSE], max_concurrency=1)
    def gather(ctx, ev):
        got = ctx.get("got", []) + [ev.response if ev.event_type == RESPONSE else ev.to_dict()]
        ctx.set("got", got)
        if len(got) == 2:
            return StopEvent(result=sorted(got))

    if shape == "steps sending them":
        def sender(request_id):
            @step
            def send(ctx, ev):
                ctx.send_event(Event(REQUEST, request_id=request_id, prompt="?"))
            return send
        return Workflow("parent", [sender("qa"), sender("qb"), gather], timeout=30)
    a = SubWorkflowStep("a", [START], [], asking("qa", "a"), retry_config=quick_retries(0))
    b = SubWorkflowStep("b", [START], [], asking("qb", "b"), retry_config=quick_retries(0))
    subs = (a, b) if shape == "two sub-workflow steps" else (ParallelSubWorkflowsStep("both", [START], [], [a, b]),)
    return parent_of(*subs, collect=gather, timeout=30)


@pytest.mark.parametrize("attempt", range(3))
@pytest.mark.parametrize("shape", ["two sub-workflow steps", "parallel branches", "steps sending them"])
async def test_requests_waiting_at_once_are_answerable_in_any_order(shape, attempt):
    handler = await waiting_at_once(shape).run()
    # The run pauses for the request that reaches it first; the other waits behind it in the queue, and is
    # answered first all the same.
    first = None
    for _ in range(500):
        record = json.loads(await handler.snapshot())["metadata"].get("__input_request")
        if record:
            first = record["request_id"]
            break
        await asyncio.sleep(0.01)
    assert first in ("qa", "qb")
    other = "qb" if first == "qa" else "qa"
    for _ in range(500):
        try:
            await handler.respond_to_input(other, other.upper())
            break
        except ValueError:
            await asyncio.sleep(0.01)  # not asked yet
    else:
        raise AssertionError(f"{other} was never answerable while the run waited for {first}")
    await handler.respond_to_input(first, first.upper())
    assert (await asyncio.wait_for(handler.result(), 30)).result == ["QA", "QB"]


async def parent_waits_for(handler, request_id, prompt=None):
    for _ in range(500):
        record = json.loads(await handler.snapshot())["metadata"].get("__input_request")
        if record and record["request_id"] == request_id and prompt in (None, record["prompt"]):
            return
        await asyncio.sleep(0.02)
    raise AssertionError(f"the run never waited for {request_id}")


# ---- ending the parent aborts its children ------------------------------------------------------------


def hanging_child(started, cancelled, name):
    @step
    async def wait_forever(ctx, ev):
        started.append(name)
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.append(name)
            raise
        return StopEvent(result=name)

    return Workflow(name, [wait_forever])


@pytest.mark.parametrize("how", ["abort", "timeout"])
@pytest.mark.parametrize("shape", ["single", "parallel"])
async def test_ending_the_parent_aborts_running_children(how, shape):
    started, cancelled = [], []
    if shape == "single":
        subs = [SubWorkflowStep("one", [START], [], hanging_child(started, cancelled, "one"))]
        names = ["one"]
    else:
        names = ["x", "y"]
        subs = [ParallelSubWorkflowsStep("par", [START], [], [
            SubWorkflowStep(n, [START], [], hanging_child(started, cancelled, n)) for n in names])]
    parent = parent_of(*subs, timeout=0.3 if how == "timeout" else None)
    handler = await parent.run()
    for _ in range(250):
        if len(started) == len(names):
            break
        await asyncio.sleep(0.02)
    assert sorted(started) == names

    if how == "abort":
        await handler.abort()
        with pytest.raises(RuntimeError, match="workflow aborted"):
            await handler.result()
    else:
        with pytest.raises(TimeoutError):
            await handler.result()

    for _ in range(250):
        if len(cancelled) == len(names):
            break
        await asyncio.sleep(0.02)
    assert sorted(cancelled) == names


CHILD_LOG_SCRIPT = """
import asyncio
from drovik import RetryConfig, StopEvent, SubWorkflowStep, Workflow, WorkflowBuilder, step

tries = []

@step
def flaky(ctx, ev):
    tries.append(1)
    if len(tries) <= {failures}:
        raise RuntimeError("not yet")
    return StopEvent(result=len(tries))

@step(accepts=["f::output"])
def collect(ctx, ev):
    return StopEvent(result=ev.to_dict())

async def main():
    quick = RetryConfig(max_retries=1, initial_delay_ms=1, max_delay_ms=2, jitter=False)
    b = WorkflowBuilder("parent")
    b.add_subworkflow_step(SubWorkflowStep("f", ["drovik::StartEvent"], [], Workflow("c", [flaky]),
                                           retry_config=quick))
    b.step(collect)
    try:
        await (await b.build().run()).result()
        print("RESULT ok")
    except RuntimeError:
        print("RESULT failed")

asyncio.run(main())
"""


@pytest.mark.parametrize("failures, outcome, errors", [(1, "ok", 0), (5, "failed", 2)])
def test_a_failure_that_a_retry_recovers_is_a_warning(python_child, failures, outcome, errors):
    proc = python_child(CHILD_LOG_SCRIPT.replace("{failures}", str(failures)),
                        env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    assert f"RESULT {outcome}" in proc.stdout
    lines = proc.stderr.splitlines()
    # The retried attempt's step failure and the attempt itself are warnings ...
    assert any(" WARN " in l and "step failed" in l and "step=flaky" in l for l in lines), proc.stderr
    assert any(" WARN " in l and "sub-workflow attempt failed" in l for l in lines), proc.stderr
    # ... and errors are logged only for the last attempt's failure (the child's step, then the parent's step).
    assert sum(" ERROR " in l for l in lines) == errors, proc.stderr
