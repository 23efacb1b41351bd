"""Runs ended midway where features meet: an agent with Python tools inside a step (or a child run) whose run is
aborted or times out, pipelines whose stage workflows are ended while they work or wait for input, and a run waiting
for input that is paused, snapshotted, aborted and resumed from its snapshot, more than once."""
import asyncio
import gc
import json
import threading
import weakref

import pytest

from drovik import (ChatMessage, CompletionModel, Event, ParallelStage, PipelineBuilder, PipelineError,
                    ProviderOptions, RetryConfig, Stage, StopEvent, SubWorkflowStep, ToolDef, Workflow,
                    WorkflowBuilder, run_agent, step)
from mock_openai import MockOpenAI, Reply

START = "drovik::StartEvent"
REQUEST = "drovik::InputRequestEvent"
RESPONSE = "drovik::InputResponseEvent"
ABORTED = "^Workflow error: workflow aborted$"


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def calls_reply(*names):
    calls = [{"id": f"c{i}", "type": "function", "function": {"name": n, "arguments": "{}"}}
             for i, n in enumerate(names)]
    return Reply(kind="json", body={
        "id": "chatcmpl-t", "object": "chat.completion", "created": 1, "model": "gpt-mock",
        "choices": [{"index": 0, "finish_reason": "tool_calls",
                     "message": {"role": "assistant", "content": None, "tool_calls": calls}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})


class Tools:
    """Tool handlers that hold the agent's iteration until the test lets them go, and say how they ended."""

    def __init__(self):
        self.entered, self.release, self.log = threading.Event(), threading.Event(), []

    def sync(self, args):
        self.entered.set()
        self.release.wait(10)
        self.log.append("sync returned")
        return "r"

    async def coroutine(self, args):
        self.entered.set()
        self.log.append("coroutine started")
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            self.log.append("coroutine cancelled")
            raise
        return "r"

    def defs(self, kinds):
        handlers = {"sync": self.sync, "coroutine": self.coroutine}
        self.held = [weakref.ref(h) for h in handlers.values()]
        return [ToolDef(name=k, description="d", parameters={"type": "object", "properties": {}},
                        handler=handlers[k]) for k in sorted(set(kinds))]

    async def let_go(self):
        """Waits until the agent has let go of every handler: its run is over."""
        for _ in range(1000):
            gc.collect()
            if all(ref() is None for ref in self.held):
                return
            await asyncio.sleep(0.01)
        raise AssertionError("the agent still holds its tools")


def agent_workflow(model, tools, kinds, where, timeout):
    @step
    async def agent(ctx, ev):
        r = await run_agent(model, [ChatMessage.user("q")], tools=tools.defs(kinds))
        return StopEvent(result=r.final_response)

    if where == "step":
        return Workflow("agent", [agent], timeout=timeout)
    child = Workflow("agent", [agent])
    b = WorkflowBuilder("parent").timeout(timeout)
    b.add_subworkflow_step(SubWorkflowStep("one", [START], [], child, retry_config=RetryConfig(max_retries=0)))
    b.step(step(lambda ctx, ev: StopEvent(result=ev.to_dict()), accepts=["one::output"]))
    return b.build()


@pytest.mark.parametrize("where", ["step", "child run"])
@pytest.mark.parametrize("how", ["abort", "timeout"])
@pytest.mark.parametrize("kinds", [["coroutine"], ["coroutine"] * 3, ["sync"], ["sync", "coroutine"]],
                         ids=["coroutine", "three coroutines", "sync", "sync and coroutine"])
async def test_an_agent_in_an_ended_run_stops_with_it(srv, kinds, how, where):
    # The run ends with its own error while the tools work; every coroutine tool that started is cancelled (one the
    # abort came before never starts), and a plain tool that returns afterwards starts no further model call.
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url, model="gpt-mock"))
    tools = Tools()
    srv.push(calls_reply(*kinds), calls_reply(*kinds))
    handler = await agent_workflow(model, tools, kinds, where, 0.3 if how == "timeout" else 30).run()
    await asyncio.get_running_loop().run_in_executor(None, tools.entered.wait, 10)
    if how == "abort":
        await handler.abort()
        with pytest.raises(RuntimeError, match=ABORTED):
            await asyncio.wait_for(handler.result(), 10)
    else:
        with pytest.raises(TimeoutError, match="^workflow timed out after "):
            await asyncio.wait_for(handler.result(), 10)
    tools.release.set()
    await tools.let_go()
    started = tools.log.count("coroutine started")
    for _ in range(500):
        if tools.log.count("coroutine cancelled") == started:
            break
        await asyncio.sleep(0.01)
    if "sync" in kinds:
        assert tools.log == ["sync returned"]
    else:
        assert 1 <= started <= len(kinds) and sorted(tools.log) == ["coroutine cancelled"] * started + [
            "coroutine started"] * started
    assert len(srv.requests) == 1


# ---- pipelines ended while a stage workflow works ---------------------------------------------------------


def stage_workflow(shape, log, release, name="w"):
    if shape == "coroutine step":
        @step
        async def works(ctx, ev):
            log.append("started")
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                log.append("cancelled")
                raise
            return StopEvent(result={"n": 1})

        return Workflow(name, [works])
    if shape == "plain step":
        @step
        def blocks(ctx, ev):
            log.append("started")
            release.wait(10)
            log.append("returned")
            return StopEvent(result={"n": 1})

        return Workflow(name, [blocks])
    if shape == "waiting for input":
        @step
        async def asks(ctx, ev):
            log.append("started")
            return Event(REQUEST, request_id="q", prompt="?")

        return Workflow(name, [asks, step(lambda ctx, ev: StopEvent(result=ev.response), accepts=[RESPONSE])])
    # a child run doing the work
    b = WorkflowBuilder(name)
    b.add_subworkflow_step(SubWorkflowStep("g", [START], [], stage_workflow("coroutine step", log, release, "c")))
    b.step(step(lambda ctx, ev: StopEvent(result=ev.to_dict()), accepts=["g::output"]))
    return b.build()


ENDED_STAGE_SHAPES = ["coroutine step", "plain step", "waiting for input", "child run"]


@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
@pytest.mark.parametrize("shape", ENDED_STAGE_SHAPES)
@pytest.mark.parametrize("how, text", [
    ("abort", "^pipeline was aborted$"),
    ("total timeout", "^pipeline timed out after 300ms$"),
    ("stage timeout", "^stage '(s|g::x|g::y)' failed: workflow timed out after 300ms$"),
])
async def test_a_pipeline_ended_midway_ends_its_stage_workflows(shape, how, text, parallel):
    log, release = [], threading.Event()
    b = PipelineBuilder("p").no_retry()
    if parallel:
        b.parallel(ParallelStage("g", [Stage(n, stage_workflow(shape, log, release)) for n in ("x", "y")]))
    else:
        b.stage(Stage("s", stage_workflow(shape, log, release)))
    if how == "total timeout":
        b.total_timeout(0.3)
    elif how == "stage timeout":
        b.timeout_per_stage(0.3)
    handler = await b.build().start(n=1)
    workers = 2 if parallel else 1
    for _ in range(500):
        if log.count("started") == workers:
            break
        await asyncio.sleep(0.01)
    if how == "abort":
        await handler.abort()
    with pytest.raises(PipelineError, match=text):
        await asyncio.wait_for(handler.result(), 10)
    release.set()
    ends = {"coroutine step": "cancelled", "child run": "cancelled", "plain step": "returned"}.get(shape)
    for _ in range(500):
        if ends is None or log.count(ends) == workers:
            break
        await asyncio.sleep(0.01)
    assert log.count("started") == workers and (ends is None or log.count(ends) == workers)


# ---- a run waiting for input, paused, snapshotted, aborted and resumed ---------------------------------------


def asking_steps(plain, sent):
    def ask(ctx, ev):
        ctx.set("asked", ev.to_dict())
        request = Event(REQUEST, request_id="r1", prompt="ok?", metadata={"k": [1]})
        if sent:
            ctx.send_event(request)
            return None
        return request

    async def ask_async(ctx, ev):
        return ask(ctx, ev)

    @step(accepts=[RESPONSE])
    async def answered(ctx, ev):
        return StopEvent(result={"request_id": ev.request_id, "response": ev.response, "asked": ctx.get("asked")})

    return [step(ask) if plain else step(ask_async), answered]


async def input_record(handler):
    for _ in range(500):
        record = json.loads(await handler.snapshot())["metadata"].get("__input_request")
        if record:
            return record
        await asyncio.sleep(0.01)
    raise AssertionError("the run never waited for input")


@pytest.mark.parametrize("sent", [False, True], ids=["returned", "sent"])
@pytest.mark.parametrize("plain", [False, True], ids=["coroutine", "plain"])
async def test_a_snapshot_of_a_run_waiting_for_input_resumes_there_again_and_again(plain, sent):
    steps = asking_steps(plain, sent)
    handler = await Workflow("w", steps, timeout=30).run(x=5)
    record = await input_record(handler)
    assert record == {"request_id": "r1", "prompt": "ok?", "metadata": {"k": [1]}}
    await handler.pause()
    snap = await handler.snapshot()
    await handler.abort()
    with pytest.raises(RuntimeError, match=ABORTED):
        await handler.result()

    # Each resumed run waits for the same request; a snapshot of it resumes there too; an answer given after a
    # pause, or at once after the resume, reaches the answering step with the state the first run wrote.
    for answer in ("first", "second", "third"):
        resumed = await Workflow.resume(snap, steps, timeout=30)
        if answer != "third":
            assert await input_record(resumed) == record
            await resumed.pause()
            snap = await resumed.snapshot()
        await resumed.respond_to_input("r1", answer)
        assert (await asyncio.wait_for(resumed.result(), 10)).result == {
            "request_id": "r1", "response": answer, "asked": {"x": 5}}


@pytest.mark.parametrize("how", ["abort", "time limit"])
async def test_a_snapshot_taken_while_a_step_works_resumes_with_nothing_to_do(how):
    # The snapshot keeps the state the step wrote, not the step at work: the resumed run starts no step and waits
    # until its handler's abort, or the time limit given to the resume, ends it (its stream ends too).
    started = []

    @step
    async def works(ctx, ev):
        ctx.set("began", len(started))
        started.append(ev)
        await asyncio.Event().wait()

    handler = await Workflow("w", [works], timeout=30).run()
    for _ in range(500):
        if started:
            break
        await asyncio.sleep(0.01)
    snap = await handler.snapshot()
    await handler.abort()
    with pytest.raises(RuntimeError, match=ABORTED):
        await handler.result()
    assert json.loads(snap)["pending_events"] == []

    resumed = await Workflow.resume(snap, [works], timeout=0.3 if how == "time limit" else None)
    stream = resumed.stream_events()
    assert json.loads(await resumed.snapshot())["context_state"] == {"began": {"Json": 0}}
    if how == "abort":
        await resumed.abort()
        with pytest.raises(RuntimeError, match=ABORTED):
            await asyncio.wait_for(resumed.result(), 10)
    else:
        with pytest.raises(TimeoutError, match="^workflow timed out after "):
            await asyncio.wait_for(resumed.result(), 10)
    await asyncio.wait_for(drain(stream), 10)
    assert len(started) == 1


# ---- a pipeline ended while its persistence callback awaits ---------------------------------------------------


@pytest.mark.parametrize("callback", ["on_persist", "on_persist_json"])
@pytest.mark.parametrize("how", ["abort", "handler dropped", "pause", "resume, then abort"])
async def test_a_pipeline_ended_while_its_persistence_callback_awaits(callback, how):
    # An abort (also the one a dropped handler sends) ends the run at once and cancels the awaited callback; a
    # pause still lets the callback finish and pauses before the next stage.
    entered, gate, log = asyncio.Event(), asyncio.Event(), []

    async def persist(snapshot):
        entered.set()
        try:
            await gate.wait()
        except asyncio.CancelledError:
            log.append("cancelled")
            raise
        log.append("persisted")

    @step
    async def second(ctx, ev):
        log.append("second stage")
        await asyncio.sleep(30)  # a pause that comes after the callback finds this stage running
        return StopEvent(result={"n": 2})

    b = PipelineBuilder("p").stage(Stage("a", Workflow("a", [step(lambda ctx, ev: StopEvent(result={"n": 1}))])))
    getattr(b.stage(Stage("b", Workflow("b", [second]))), callback)(persist)
    handler = await b.build().start(n=1)
    await asyncio.wait_for(entered.wait(), 10)
    if how == "pause":
        pausing = asyncio.ensure_future(handler.pause())
        await asyncio.sleep(0)
        gate.set()
        assert (await asyncio.wait_for(pausing, 10)).current_stage_index == 1
        assert log[0] == "persisted"
        return
    if how == "resume, then abort":  # an abort behind another command is seen while the callback awaits
        await handler.resume_in_place()
    if how != "handler dropped":
        await handler.abort()
        with pytest.raises(PipelineError, match="^pipeline was aborted$"):
            await asyncio.wait_for(handler.result(), 10)
    else:
        del handler
        gc.collect()
    for _ in range(500):
        if log:
            break
        await asyncio.sleep(0.01)
    assert log == ["cancelled"]


# ---- runs that a step starts and waits for, when the step's own run ends -------------------------------------


class Inner:
    """A run started by a step: its own step publishes an event, then works until `gate` opens (or until it is
    cancelled, which it notes)."""

    def __init__(self):
        self.started, self.cancelled, self.gate = asyncio.Event(), asyncio.Event(), asyncio.Event()
        self.outer_cancelled, self.stop, self.handling = asyncio.Event(), asyncio.Event(), asyncio.Event()
        self.handlers = []

    def workflow(self):
        @step
        async def works(ctx, ev):
            ctx.write_event_to_stream(Event("inner::working"))
            self.started.set()
            try:
                await self.gate.wait()
            except asyncio.CancelledError:
                self.cancelled.set()
                raise
            return StopEvent(result="done")

        return Workflow("inner", [works], timeout=60)

    async def run(self):
        self.handlers.append(await self.workflow().run())
        return self.handlers[-1]

    async def start_pipeline(self):
        pipeline = PipelineBuilder("inner").no_retry().stage(Stage("s", self.workflow())).build()
        self.handlers.append(await pipeline.start())
        return self.handlers[-1]

    async def running(self):
        await asyncio.wait_for(self.started.wait(), 10)
        for _ in range(1000):
            if self.handlers:
                return self.handlers[0]
            await asyncio.sleep(0.01)
        raise AssertionError("the step never got its run's handler")


async def drain(stream):
    async for _ in stream:
        pass


async def handles(inner, stream):
    async for _ in stream:
        inner.handling.set()
        await inner.gate.wait()  # handling the event: nothing waits for the stream meanwhile


def then(start, wait):
    async def body():
        return await wait(await start())

    return body


def handed_in(make):
    """A run the caller started, and a wait for it that the caller made outside the step and hands to it."""
    async def prepare(inner):
        made = make(await inner.run())

        async def body():
            return await made

        return body

    return prepare


async def awaits(awaitable):
    return await awaitable


# How a step waits for a run that it started.
WAITS_FOR_ITS_RUN = {
    "result": lambda inner: then(inner.run, lambda h: h.result()),
    "wait_for": lambda inner: then(inner.run, lambda h: asyncio.wait_for(h.result(), 60)),
    "gather": lambda inner: then(inner.run, lambda h: asyncio.gather(h.result())),
    "stream": lambda inner: then(inner.run, lambda h: drain(h.stream_events())),
    "result, the caller waiting too": lambda inner: then(inner.run, lambda h: h.result()),
    "pipeline result": lambda inner: then(inner.start_pipeline, lambda h: h.result()),
    "pipeline stream": lambda inner: then(inner.start_pipeline, lambda h: drain(h.stream_events())),
    "stream, handling an event": lambda inner: then(inner.run, lambda h: handles(inner, h.stream_events())),
    "pipeline stream, handling an event": lambda inner: then(
        inner.start_pipeline, lambda h: handles(inner, h.stream_events())),
    "result asked for outside": handed_in(lambda h: h.result()),
    "a task made outside awaiting result": handed_in(lambda h: asyncio.ensure_future(awaits(h.result()))),
}


def outer_workflow(inner, body, how):
    @step
    async def waits(ctx, ev):
        try:
            await body()
        except asyncio.CancelledError:
            inner.outer_cancelled.set()
            raise
        return StopEvent(result="inner ended")

    steps = [waits]
    if how == "stop event":
        @step
        async def stops(ctx, ev):
            await inner.stop.wait()
            return StopEvent(result="stopped")

        steps.append(stops)
    return Workflow("outer", steps, timeout=0.3 if how == "timeout" else 60)


async def end_outer(outer, how, inner):
    if how == "abort":
        await outer.abort()
        with pytest.raises(RuntimeError, match=ABORTED):
            await asyncio.wait_for(outer.result(), 10)
    elif how == "timeout":
        with pytest.raises(TimeoutError, match="^workflow timed out after "):
            await asyncio.wait_for(outer.result(), 10)
    else:
        inner.stop.set()
        assert (await asyncio.wait_for(outer.result(), 10)).result == "stopped"


@pytest.mark.parametrize("how", ["abort", "timeout", "stop event"])
@pytest.mark.parametrize("wait", list(WAITS_FOR_ITS_RUN), ids=list(WAITS_FOR_ITS_RUN))
async def test_a_run_that_an_ended_step_waited_for_ends_with_it(placement, wait, how):
    # The run's end cancels the waiting step, and the run it waited for is aborted (as cancelling a wait for an
    # asyncio task cancels the task): its step is cancelled, and its result is the abort error, also for a caller
    # who waits for it beside the step.
    inner = Inner()
    body = WAITS_FOR_ITS_RUN[wait](inner)
    if asyncio.iscoroutine(body):  # the caller makes the wait before the step starts
        body = await body
    outer = await outer_workflow(inner, body, how).run()
    handler = await inner.running()
    beside = asyncio.ensure_future(handler.result()) if wait == "result, the caller waiting too" else None
    if how != "timeout":
        await asyncio.sleep(0.1)  # a step reading the stream has read the events of the start: it waits for more
    if wait.endswith("handling an event"):
        await asyncio.wait_for(inner.handling.wait(), 10)
    await end_outer(outer, how, inner)
    await asyncio.wait_for(inner.cancelled.wait(), 10)
    if wait == "pipeline result":  # consumed by the step
        return
    if wait.startswith("pipeline stream"):
        with pytest.raises(PipelineError, match="^pipeline was aborted$"):
            await asyncio.wait_for(handler.result(), 10)
        return
    with pytest.raises(RuntimeError, match=ABORTED):
        await asyncio.wait_for(beside or handler.result(), 10)


async def not_awaited(inner):
    await inner.run()
    await asyncio.Event().wait()


async def given_up(inner):
    handler = await inner.run()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(handler.result(), 0.05)
    await asyncio.Event().wait()


async def stream_given_up(inner):
    events = (await inner.run()).stream_events()
    with pytest.raises(asyncio.TimeoutError):
        while True:  # the events the run has published, then a wait for one more
            await asyncio.wait_for(anext(events), 0.05)
    await asyncio.Event().wait()


async def stream_left(inner):
    async for _ in (await inner.run()).stream_events():
        break  # the iterator is let go of
    await asyncio.Event().wait()


async def stream_in_a_task_of_its_own(inner):
    inner.reading = asyncio.create_task(handles(inner, (await inner.run()).stream_events()))
    await asyncio.Event().wait()


async def shielded(inner):
    await asyncio.shield((await inner.run()).result())


async def asked_for_and_kept(inner):
    inner.later = (await inner.run()).result()  # the caller awaits it later
    await asyncio.Event().wait()


async def in_a_task_of_its_own(inner):
    handler = await inner.run()

    async def waits():
        return await handler.result()

    inner.later = asyncio.create_task(waits())  # a task that the run's end does not cancel
    await asyncio.Event().wait()


# What a step does with a run it started, other than waiting for it, when its own run ends.
HOLDS_ITS_RUN = {"not awaited": not_awaited, "wait given up": given_up, "stream wait given up": stream_given_up,
                 "stream left after an event": stream_left, "stream read in a task of its own":
                 stream_in_a_task_of_its_own, "shielded": shielded, "result asked for, awaited later":
                 asked_for_and_kept, "awaited in a task of its own": in_a_task_of_its_own}


@pytest.mark.parametrize("hold", list(HOLDS_ITS_RUN), ids=list(HOLDS_ITS_RUN))
async def test_a_run_that_an_ended_step_did_not_wait_for_goes_on(placement, hold):
    inner = Inner()
    outer = await outer_workflow(inner, lambda: HOLDS_ITS_RUN[hold](inner), "abort").run()
    handler = await inner.running()
    await asyncio.sleep(0.1)  # past the step's given-up waits
    await end_outer(outer, "abort", inner)
    # Once the step has seen its cancellation, an abort of the run it started would have been sent already.
    await asyncio.wait_for(inner.outer_cancelled.wait(), 10)
    inner.gate.set()
    assert (await asyncio.wait_for(handler.result(), 10)).result == "done"
    if hasattr(inner, "later"):
        assert (await asyncio.wait_for(inner.later, 10)).result == "done"
    if hasattr(inner, "reading"):  # read to the run's end
        await asyncio.wait_for(inner.reading, 10)
