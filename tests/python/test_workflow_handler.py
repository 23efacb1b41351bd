"""The run handle: human input, result() beside the other calls, usage totals, builder refusals, stream records."""
import asyncio
import gc
import inspect
import json
import math
import weakref

import pytest

import drovik
from drovik import Event, InputResponseEvent, StopEvent, Workflow, WorkflowBuilder, step
from private_helpers import helpers

REQUEST = "drovik::InputRequestEvent"
RESPONSE = "drovik::InputResponseEvent"
COUNTERS = ("prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_input_tokens",
            "audio_input_tokens", "audio_output_tokens")


def counters(usage):
    """The seven token counters of a TokenUsage."""
    assert isinstance(usage, drovik.TokenUsage)
    return {k: getattr(usage, k) for k in COUNTERS}


@step(accepts=[RESPONSE])
def answered(ctx, ev):
    return StopEvent(result={"request_id": ev.request_id, "response": ev.response})


@step(accepts=[RESPONSE])
def keep_answer(ctx, ev):
    return None


def asking(gate=None, announce=False, request_id="req-1", then=answered):
    """A workflow whose start step asks for input (after `gate` is set, when given) and ends with the answer."""

    @step
    async def ask(ctx, ev):
        request = Event(REQUEST, request_id=request_id, prompt="Your name?", metadata={"field": "name"})
        if announce:
            ctx.write_event_to_stream(request)
        if gate is not None:
            await gate.wait()
        return request

    return Workflow("ask", [ask, then])


async def snapshot_of(handler):
    return json.loads(await handler.snapshot())


def pending_types(snap):
    return [e["event_type"] for e in snap["pending_events"]]


async def wait_until_waiting_for_input(handler):
    """Polls snapshots until the run's loop has taken the input request and paused for it."""
    for _ in range(1000):
        if "__input_request" in (await snapshot_of(handler))["metadata"]:
            return
        await asyncio.sleep(0.005)
    raise AssertionError("the run never waited for input")


async def wait_for_event(stream, predicate):
    async for ev in stream:
        if predicate(ev):
            return ev
    raise AssertionError("the stream ended first")


def step_completed(name):
    return lambda ev: ev.event_type == "drovik::lifecycle" and ev.kind == "step_completed" and ev.step_name == name


# ---- answering input requests ---------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize(
    "answer, expected",
    [
        (lambda: ("req-1", {"answer": "Alice"}), {"answer": "Alice"}),
        # the event form sends the event's own answer; a second argument is ignored, even one that cannot convert
        (lambda: (InputResponseEvent("req-1", {"answer": "Bob"}), object()), {"answer": "Bob"}),
        (lambda: ("req-1", [1, None, "x"]), [1, None, "x"]),
    ],
)
async def test_an_answer_continues_the_run_paused_for_it(answer, expected):
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)
    assert await handler.respond_to_input(*answer()) is None
    result = await handler.result()
    assert result.result == {"request_id": "req-1", "response": expected}


@pytest.mark.parametrize("fields", [{}, {"prompt": "Name?"}, {"metadata": {"k": 1}}, {"prompt": None}])
async def test_a_request_without_prompt_or_metadata_is_answerable(fields):
    @step
    async def ask(ctx, ev):
        return Event(REQUEST, request_id="bare", **fields)

    handler = await Workflow("ask", [ask, answered]).run()
    await wait_until_waiting_for_input(handler)
    request = (await snapshot_of(handler))["metadata"]["__input_request"]
    assert request == {"request_id": "bare", "prompt": fields.get("prompt") or "", "metadata": fields.get("metadata")}
    await handler.respond_to_input("bare", "yes")
    assert (await handler.result()).result == {"request_id": "bare", "response": "yes"}


async def test_bad_answers_are_refused_by_the_call():
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)
    missing = "^respond_to_input: 'response' is required when 'request_id' is a string$"
    cases = [
        (("req-1",), TypeError, missing),
        (("req-1", None), TypeError, missing),
        ((5, {"a": 1}), TypeError, "request_id"),
        ((5,), TypeError, "request_id"),  # the id's own error comes first
        (("req-1", object()), TypeError, "cannot serialize"),
        (("other", 1), ValueError, "no pending input request has the id \"other\""),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc, match=message):
            handler.respond_to_input(*args)
    with pytest.raises(TypeError):
        handler.respond_to_input()
    with pytest.raises(TypeError):
        handler.respond_to_input("req-1", 1, extra=2)
    # none of the refused calls answered the request: the run still waits for it
    assert "__input_request" in (await snapshot_of(handler))["metadata"]
    await handler.respond_to_input("req-1", "late")
    assert (await handler.result()).result["response"] == "late"


async def test_a_request_is_answered_once():
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)
    await handler.respond_to_input("req-1", 1)
    with pytest.raises(ValueError, match="no pending input request"):
        handler.respond_to_input("req-1", 2)
    assert (await handler.result()).result["response"] == 1


async def test_an_answer_may_arrive_before_the_loop_takes_the_request():
    # The request is on the stream while its step has not yet returned it: the answer reaches the run first.
    gate = asyncio.Event()
    handler = await asking(gate=gate, announce=True).run()
    stream = handler.stream_events()
    seen = await wait_for_event(stream, lambda ev: ev.event_type == REQUEST)
    assert (seen.request_id, seen.prompt, seen.metadata) == ("req-1", "Your name?", {"field": "name"})
    await handler.respond_to_input(seen.request_id, "early")
    gate.set()
    assert (await handler.result()).result == {"request_id": "req-1", "response": "early"}


async def test_a_request_shown_on_the_stream_and_returned_is_one_request():
    gate = asyncio.Event()
    handler = await asking(gate=gate, announce=True, then=keep_answer).run()
    stream = handler.stream_events()
    await wait_for_event(stream, lambda ev: ev.event_type == REQUEST)
    await handler.respond_to_input("req-1", "once")
    gate.set()
    await wait_for_event(stream, step_completed("ask"))
    with pytest.raises(ValueError, match="no pending input request"):
        handler.respond_to_input("req-1", "again")
    await handler.abort()
    with pytest.raises(RuntimeError, match="workflow aborted"):
        await handler.result()


async def test_an_answer_ends_a_pause_made_with_pause():
    gate = asyncio.Event()
    handler = await asking(gate=gate).run()
    stream = handler.stream_events()
    await wait_for_event(stream, lambda ev: ev.event_type == "drovik::lifecycle" and ev.kind == "step_started")
    await handler.pause()
    await handler.snapshot()  # served after the pause: the loop is paused now
    gate.set()
    await wait_for_event(stream, step_completed("ask"))
    assert pending_types(await snapshot_of(handler)) == [REQUEST]  # held by the pause
    await handler.respond_to_input("req-1", "while paused")
    # the answer ends the pause: the request is taken (already answered, it does not pause the run) and so is
    # the answer, with no resume_in_place
    result = await asyncio.wait_for(handler.result(), 60)
    assert result.result == {"request_id": "req-1", "response": "while paused"}


async def test_an_answer_ends_a_pause_made_while_waiting_for_input():
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)
    await handler.pause()
    await handler.respond_to_input("req-1", 7)
    assert (await asyncio.wait_for(handler.result(), 60)).result == {"request_id": "req-1", "response": 7}


def held_until_routed(gate, finish_gate):
    """A start step that shows an input request on the stream (so that it can be answered) and, once `gate` is set,
    sends "next"; the step for "next" ends the run once `finish_gate` is set. Answers are taken and dropped."""

    @step
    async def emit(ctx, ev):
        ctx.write_event_to_stream(Event(REQUEST, request_id="req-1", prompt="?", metadata={}))
        await gate.wait()
        return Event("next")

    @step(accepts=["next"])
    async def finish(ctx, ev):
        await finish_gate.wait()
        return StopEvent(result="done")

    return Workflow("held", [emit, finish, keep_answer])


async def answer_it(handler):
    await handler.respond_to_input("req-1", "x")


async def pause_it(handler):
    await handler.pause()


async def resume_it(handler):
    await handler.resume_in_place()


async def snapshot_it(handler):
    await handler.snapshot()


async def read_usage(handler):
    await handler.usage_total()


@pytest.mark.parametrize("command, ends_the_pause", [
    (answer_it, True),
    (resume_it, True),
    (pause_it, False),
    (snapshot_it, False),
    (read_usage, False),
], ids=["respond_to_input", "resume_in_place", "pause", "snapshot", "usage_total"])
async def test_which_calls_end_a_pause_made_with_pause(command, ends_the_pause):
    gate, finish_gate = asyncio.Event(), asyncio.Event()
    handler = await held_until_routed(gate, finish_gate).run()
    stream = handler.stream_events()
    await wait_for_event(stream, lambda ev: ev.event_type == REQUEST)
    await handler.pause()
    await handler.snapshot()  # served after the pause: the loop is paused now
    gate.set()
    await wait_for_event(stream, step_completed("emit"))
    for _ in range(2000):
        if pending_types(await snapshot_of(handler)) == ["next"]:
            break
        await asyncio.sleep(0.005)
    else:
        raise AssertionError("the event sent during the pause never reached the queue")
    await command(handler)
    # The loop takes a ready event before its next command, so this snapshot shows whether "next" was routed.
    still_held = "next" in pending_types(await snapshot_of(handler))
    assert still_held is not ends_the_pause
    if still_held:
        await handler.resume_in_place()
    finish_gate.set()
    assert (await asyncio.wait_for(handler.result(), 60)).result == "done"


async def test_answering_after_the_run_has_ended():
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)
    await handler.abort()
    for _ in range(1000):
        try:
            await handler.pause()
        except RuntimeError as e:
            assert str(e) == "Workflow error: internal channel closed"
            break
        await asyncio.sleep(0.005)
    with pytest.raises(RuntimeError, match="^Workflow error: internal channel closed$"):
        await handler.respond_to_input("req-1", 1)
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await handler.result()
    with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
        await handler.respond_to_input("req-1", 1)


def sending(plain):
    """A workflow whose start step sends its input request with ctx.send_event and returns nothing."""
    request = Event(REQUEST, request_id="sent", prompt="Your name?", metadata=None)
    if plain:
        @step
        def ask(ctx, ev):
            ctx.send_event(request)
    else:
        @step
        async def ask(ctx, ev):
            ctx.send_event(request)

    return Workflow("send", [ask, answered])


def asking_child():
    """A parent whose sub-workflow step's child run asks for input and ends with the answer."""
    @step
    async def ask(ctx, ev):
        return Event(REQUEST, request_id="child-req", prompt="Child asks", metadata=None)

    @step(accepts=[RESPONSE])
    def child_done(ctx, ev):
        return StopEvent(result={"child_got": ev.response})

    @step(accepts=["sub::output"])
    def parent_done(ctx, ev):
        return StopEvent(result=ev.to_dict())

    child = Workflow("child", [ask, child_done])
    b = WorkflowBuilder("parent").timeout(30.0)
    b.add_subworkflow_step(drovik.SubWorkflowStep("sub", ["drovik::StartEvent"], ["sub::output"], child))
    return b.step(parent_done).build()


@pytest.mark.parametrize("make, request_id, expected", [
    (lambda: sending(plain=True), "sent", {"request_id": "sent", "response": "yes"}),
    (lambda: sending(plain=False), "sent", {"request_id": "sent", "response": "yes"}),
    (asking_child, "child-req", {"child_got": "yes"}),
])
async def test_every_request_that_pauses_a_run_is_answerable(make, request_id, expected):
    handler = await make().run()
    await wait_until_waiting_for_input(handler)
    with pytest.raises(ValueError, match="no pending input request"):
        handler.respond_to_input("other", 1)
    await handler.respond_to_input(request_id, "yes")
    with pytest.raises(ValueError, match="no pending input request"):
        handler.respond_to_input(request_id, "twice")
    assert (await handler.result()).result == expected


async def test_an_answer_that_could_not_be_sent_can_be_sent_again():
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)

    def without_a_loop():
        with pytest.raises(RuntimeError, match="no running event loop"):
            handler.respond_to_input("req-1", "lost")

    await asyncio.to_thread(without_a_loop)
    await handler.respond_to_input("req-1", "again")
    assert (await handler.result()).result["response"] == "again"


async def cancel_at_once(call):
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call


async def wait_for_nothing(call):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call, 0)


async def outcome(handler):
    try:
        return (await asyncio.wait_for(handler.result(), 30)).result
    except RuntimeError as e:
        return str(e)


# A handler command goes out at the call, also when its awaitable is cancelled before the run time took it up: a
# cancelled answer is the request's answer (a second one is refused, so it must not be lost), a cancelled abort ends
# the run. Repeated: the cancel races with the run time's threads.
@pytest.mark.parametrize("make, request_id, by_event, expected", [
    (asking, "req-1", False, {"request_id": "req-1", "response": "sent"}),
    (asking, "req-1", True, {"request_id": "req-1", "response": "sent"}),
    (asking_child, "child-req", False, {"child_got": "sent"}),
    (asking, None, False, "Workflow error: workflow aborted"),
], ids=["answer", "answer-event", "child-answer", "abort"])
@pytest.mark.parametrize("cancel", [cancel_at_once, wait_for_nothing], ids=["cancel", "wait_for-0"])
async def test_a_command_cancelled_at_once_still_reaches_the_run(make, request_id, by_event, expected, cancel,
                                                              placement):
    for _ in range(5):
        handler = await make().run()
        await wait_until_waiting_for_input(handler)
        if request_id is None:
            await cancel(handler.abort())
        else:
            args = (InputResponseEvent(request_id, "sent"),) if by_event else (request_id, "sent")
            await cancel(handler.respond_to_input(*args))
            with pytest.raises(ValueError, match="no pending input request"):
                handler.respond_to_input(request_id, "again")
        assert await outcome(handler) == expected


# A snapshot asked for before an abort captures the run: the capture is asked for at the call, as every command
# goes out, not when a run-time thread takes up its awaitable. Both awaitables are taken only after both calls.
# Repeated: the calls race with the run time's threads.
async def test_a_snapshot_asked_for_before_an_abort_is_taken_before_it():
    for _ in range(20):
        handler = await asking().run()
        await wait_until_waiting_for_input(handler)
        snap, _ = await asyncio.gather(handler.snapshot(), handler.abort())
        assert json.loads(snap)["metadata"]["__input_request"]["request_id"] == "req-1"
        assert await outcome(handler) == "Workflow error: workflow aborted"


async def snapshot_and_stop(handler):
    snap = await handler.snapshot()
    await handler.abort()
    with pytest.raises(RuntimeError):
        await handler.result()
    return snap


async def test_a_resumed_run_checks_answers_like_a_live_one():
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)
    snap = await snapshot_and_stop(handler)

    resumed = await Workflow.resume(snap, [answered])
    with pytest.raises(ValueError, match="no pending input request has the id \"wrong\""):
        resumed.respond_to_input("wrong", 1)
    await resumed.respond_to_input("req-1", "right")
    with pytest.raises(ValueError, match="no pending input request"):
        resumed.respond_to_input("req-1", "twice")
    assert (await resumed.result()).result == {"request_id": "req-1", "response": "right"}


async def test_a_resumed_run_does_not_take_a_second_answer_to_an_answered_request():
    # answered before the snapshot (the answer is queued, not yet routed): the request is no longer pending. An
    # answer ends every pause, so the loop routes it before it serves a later snapshot: the snapshot of the run
    # that waits gets the queued answer as such a snapshot holds it.
    handler = await asking().run()
    await wait_until_waiting_for_input(handler)
    waiting = json.loads(await snapshot_and_stop(handler))
    waiting["pending_events"].append({"event_type": RESPONSE, "data": {"request_id": "req-1", "response": "first"},
                                      "source_step": "__human_input"})
    snap = json.dumps(waiting)

    resumed = await Workflow.resume(snap, [answered])
    with pytest.raises(ValueError, match="no pending input request"):
        resumed.respond_to_input("req-1", "second")
    assert (await resumed.result()).result == {"request_id": "req-1", "response": "first"}


async def test_a_resumed_run_answers_requests_its_steps_make_later():
    # a snapshot whose queue holds the event that makes the request
    snap = {
        "version": 1, "workflow_name": "w", "run_id": "0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81",
        "timestamp": "2025-03-01T14:00:00Z", "collected_events": {}, "metadata": {}, "context_state": {},
        "pending_events": [{"event_type": "go", "data": {}, "source_step": None}],
    }

    @step(accepts=["go"])
    async def ask_later(ctx, ev):
        return Event(REQUEST, request_id="later", prompt="?", metadata=None)

    resumed = await Workflow.resume(json.dumps(snap), [ask_later, answered])
    await wait_until_waiting_for_input(resumed)
    await resumed.respond_to_input("later", 3)
    assert (await resumed.result()).result == {"request_id": "later", "response": 3}


# ---- result() next to the other calls ---------------------------------------------------------------------


async def test_the_handler_stays_usable_while_result_is_awaited():
    handler = await asking().run()
    waiting = asyncio.ensure_future(handler.result())
    await wait_until_waiting_for_input(handler)
    await asyncio.sleep(0)
    assert not waiting.done()
    await handler.pause()
    await handler.resume_in_place()
    assert counters(await handler.usage_total()) == dict.fromkeys(COUNTERS, 0)
    assert await handler.cost_total_usd() == 0.0
    assert json.loads(await handler.snapshot())["workflow_name"] == "ask"
    await handler.respond_to_input("req-1", "meanwhile")
    assert (await waiting).result["response"] == "meanwhile"
    for call in (handler.pause, handler.usage_total, handler.snapshot, handler.result):
        with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
            await call()


async def test_abort_reaches_a_run_whose_result_is_awaited():
    handler = await asking().run()
    waiting = asyncio.ensure_future(handler.result())
    await wait_until_waiting_for_input(handler)
    await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await waiting


async def test_a_cancelled_result_loses_nothing():
    handler = await asking().run()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(handler.result(), 0.05)
    # cancelled at once, before the body ran
    early = asyncio.ensure_future(handler.result())
    early.cancel()
    with pytest.raises(asyncio.CancelledError):
        await early
    await wait_until_waiting_for_input(handler)
    await handler.respond_to_input("req-1", "kept")
    assert (await handler.result()).result["response"] == "kept"


# A program that polls a long run with a short time limit around result() keeps none of the given-up awaitables
# alive until the run ends: a run of coroutine steps (engine work on the loop) and one with a plain step.
@pytest.mark.parametrize("with_plain_step", [False, True], ids=["coroutine", "plain"])
async def test_result_given_up_again_and_again_keeps_nothing_until_the_run_ends(with_plain_step):
    gate = asyncio.Event()

    @step
    async def waits(ctx, ev):
        await gate.wait()
        return StopEvent(result="done")

    steps = [waits, step(lambda ctx, ev: None, accepts=["never"])] if with_plain_step else [waits]
    handler = await Workflow("polled", steps, timeout=math.inf).run()
    given_up = []
    for _ in range(200):
        awaiting = handler.result()
        given_up.append(weakref.ref(awaiting))
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(awaiting, 0.0001)
        del awaiting
    gc.collect()
    assert sum(ref() is not None for ref in given_up) <= 1
    gate.set()
    assert (await handler.result()).result == "done"


async def seven_async(ctx, ev):
    return StopEvent(result=7)


# A run of coroutine steps does its engine work on the caller's loop, a run with a plain step on the run time: the
# future of either is pending when result() returns, so cancelling it at once consumes nothing.
@pytest.mark.parametrize("body", [lambda ctx, ev: StopEvent(result=7), seven_async], ids=["plain", "coroutine"])
async def test_a_cancelled_result_after_the_run_ended_still_gives_the_outcome(body):
    handler = await Workflow("w", [step(body)]).run()
    events = [e async for e in handler.stream_events()]  # the run has ended once its stream has
    assert events
    pending = asyncio.ensure_future(handler.result())
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert (await handler.result()).result == 7


# ---- usage and cost -----------------------------------------------------------------------------------


def usage(**kw):
    return drovik.UsageEvent(provider="p", model="m", **kw)


async def test_usage_totals_sum_the_runs_usage_events():
    publish = helpers().publish_usage
    gate = asyncio.Event()

    @step
    async def spend(ctx, ev):
        publish(ctx, usage(prompt_tokens=4294967295, completion_tokens=5, total_tokens=15, cost_usd=0.25))
        publish(ctx, usage(prompt_tokens=7, completion_tokens=1, total_tokens=2, reasoning_tokens=3))
        publish(ctx, usage(cached_input_tokens=4, audio_input_tokens=5, audio_output_tokens=6, cost_usd=0.5))
        await gate.wait()
        return StopEvent(result="spent")

    handler = await Workflow("w", [spend], auto_publish_events=False).run()
    expected = {"prompt_tokens": 4294967295, "completion_tokens": 6, "total_tokens": 17, "reasoning_tokens": 3,
                "cached_input_tokens": 4, "audio_input_tokens": 5, "audio_output_tokens": 6}
    # running totals, read while the step still runs
    for _ in range(1000):
        if counters(await handler.usage_total()) == expected:
            break
        await asyncio.sleep(0.005)
    assert counters(await handler.usage_total()) == expected
    assert await handler.cost_total_usd() == 0.75
    streamed = [await handler.stream_events().__anext__() for _ in range(3)]
    assert [(e.event_type, e.provider, e.cost_usd) for e in streamed] == [
        ("drovik::UsageEvent", "p", 0.25), ("drovik::UsageEvent", "p", None), ("drovik::UsageEvent", "p", 0.5)]
    gate.set()
    result = await handler.result()
    assert counters(result.usage_total) == expected
    assert result.cost_total_usd == 0.75


async def test_a_run_without_usage_totals_zero():
    handler = await Workflow("w", [step(lambda ctx, ev: StopEvent(result=None))]).run()
    assert await handler.cost_total_usd() == 0.0
    result = await handler.result()
    assert counters(result.usage_total) == dict.fromkeys(COUNTERS, 0)
    assert result.cost_total_usd == 0.0
    assert isinstance(result.session_refs, drovik.SessionRefRegistry)


def test_workflow_result_takes_usage_and_registry():
    registry = drovik.SessionRefRegistry()
    r = drovik.WorkflowResult(StopEvent(result=1), registry, {"prompt_tokens": 3}, 0.5)
    assert counters(r.usage_total) == {**dict.fromkeys(COUNTERS, 0), "prompt_tokens": 3}
    assert "prompt_tokens: 3," in repr(r)
    usage = drovik.TokenUsage(prompt_tokens=1, completion_tokens=2, total_tokens=3, audio_output_tokens=4)
    assert counters(drovik.WorkflowResult(StopEvent(result=1), usage_total=usage).usage_total) == counters(usage)
    for bad in ({"session_refs": object()}, {"usage_total": 5}, {"usage_total": {"prompt_tokens": "3"}}):
        with pytest.raises(TypeError):
            drovik.WorkflowResult(StopEvent(result=1), **bad)
    with pytest.raises(OverflowError):
        drovik.WorkflowResult(StopEvent(result=1), usage_total={"total_tokens": 2**32})


# ---- builder settings that stay on the builder -----------------------------------------------------------


class Store:
    """Any object will do as a checkpoint store; this one can be watched through a weak reference."""


KEPT_SETTINGS = {
    "checkpoint_store": lambda b: b.checkpoint_store(Store()),
    "checkpoint_store(None)": lambda b: b.checkpoint_store(None),
    "checkpoint_store(store=)": lambda b: b.checkpoint_store(store=Store()),
    "checkpoint_after_step(True)": lambda b: b.checkpoint_after_step(True),
    "checkpoint_after_step(enabled=False)": lambda b: b.checkpoint_after_step(enabled=False),
    "with_history": lambda b: b.with_history(),
}


@pytest.mark.parametrize("name", list(KEPT_SETTINGS))
async def test_builder_keeps_settings_that_never_reach_a_run(name):
    b = WorkflowBuilder("w")
    assert KEPT_SETTINGS[name](b) is b
    assert repr(b) == 'WorkflowBuilder(name="w", steps=0, timeout=Some(300.0))'
    # Chained with the other settings, built, built again and run as if they had not been given.
    b = KEPT_SETTINGS[name](b.step(step(lambda ctx, ev: StopEvent(result="ran")))).auto_publish_events(False)
    for wf in (b.build(), b.build()):
        assert isinstance(wf, Workflow)
        assert (await (await wf.run()).result()).result == "ran"


def test_builder_setting_arguments():
    import gc
    import weakref

    b = WorkflowBuilder("w")
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="enabled"):
            b.checkpoint_after_step(bad)
    # The limits take a number only: every refusal says so, without offering None.
    for setting in (b.timeout, b.step_timeout):
        for bad in (None, "5", [1]):
            with pytest.raises(TypeError, match=r"^'seconds' must be a float$"):
                setting(bad)
    # A call made while a setting call converts its argument is refused at once; only the outer call's setting
    # is made.
    refused = []

    class Reentering:
        def __float__(self):
            for call in (lambda: b.step(answered), lambda: b.no_timeout(), lambda: b.timeout(1.0)):
                with pytest.raises(RuntimeError, match="^Already borrowed$"):
                    call()
                refused.append(call)
            return 5.0

    for setting in (b.timeout, b.step_timeout):
        assert setting(Reentering()) is b
    assert len(refused) == 6
    assert repr(b) == 'WorkflowBuilder(name="w", steps=0, timeout=Some(5.0))'
    with pytest.raises(TypeError):
        b.checkpoint_store()
    with pytest.raises(TypeError):
        b.with_history(True)
    # The builder holds the store it was given, and lets go of it when given another one.
    store = Store()
    held = weakref.ref(store)
    b.checkpoint_store(store)
    del store
    gc.collect()
    assert held() is not None
    b.checkpoint_store(Store())
    gc.collect()
    assert held() is None


def test_builder_settings_say_they_do_not_act_on_runs():
    for name in ("checkpoint_store", "checkpoint_after_step", "with_history"):
        doc = getattr(WorkflowBuilder, name).__doc__
        assert "does not act on runs" in doc and "NotImplementedError" not in doc, name
        assert "FileCheckpointStore, ValkeyCheckpointStore or a CheckpointStore subclass" in doc, name


def test_first_use_of_each_kept_setting_warns_once(python_child):
    code = """
from drovik import WorkflowBuilder
for name in ("a", "b"):
    WorkflowBuilder(name).checkpoint_store(object()).checkpoint_after_step(False).with_history()
    WorkflowBuilder(name).with_history().checkpoint_after_step(True).checkpoint_store(None)
print("done")
"""
    proc = python_child(code, env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    assert proc.stdout.strip() == "done"
    lines = [line for line in proc.stderr.splitlines() if "drovik::workflow" in line]
    assert len(lines) == 3, proc.stderr
    for line, name in zip(lines, ("checkpoint_store", "checkpoint_after_step", "with_history")):
        assert "WARN" in line
        assert f"WorkflowBuilder.{name}() is kept on the builder only and does not act on runs: " in line
        assert "FileCheckpointStore, ValkeyCheckpointStore or a CheckpointStore subclass" in line


# ---- stream records -------------------------------------------------------------------------------------


def test_stream_chunk_event():
    ev = drovik.StreamChunkEvent(delta='he said "hi"\n', model="gpt")
    assert (ev.delta, ev.model, ev.finish_reason) == ('he said "hi"\n', "gpt", None)
    assert repr(ev) == 'StreamChunkEvent(model="gpt", delta="he said \\"hi\\"\\n")'
    assert drovik.StreamChunkEvent(delta="", model="m", finish_reason="stop").finish_reason == "stop"
    for kwargs in ({"delta": 1, "model": "m"}, {"delta": "d", "model": "m", "finish_reason": 5}, {"delta": "d"}):
        with pytest.raises(TypeError):
            drovik.StreamChunkEvent(**kwargs)
    with pytest.raises(TypeError):
        drovik.StreamChunkEvent("d", "m")
    with pytest.raises(AttributeError):
        ev.delta = "x"


def test_stream_complete_event():
    ev = drovik.StreamCompleteEvent(full_text="éa", model="m")
    assert (ev.full_text, ev.model, ev.usage) == ("éa", "m", None)
    assert repr(ev) == 'StreamCompleteEvent(model="m", full_text_len=3)'
    given = {"prompt_tokens": 1, "total_tokens": 3}
    with_usage = drovik.StreamCompleteEvent(full_text="", model="m", usage=given)
    given["prompt_tokens"] = 99  # the counters were copied
    assert counters(with_usage.usage) == {**dict.fromkeys(COUNTERS, 0), "prompt_tokens": 1, "total_tokens": 3}
    usage = drovik.TokenUsage(prompt_tokens=5, completion_tokens=6, total_tokens=11, reasoning_tokens=2)
    assert counters(drovik.StreamCompleteEvent(full_text="", model="m", usage=usage).usage) == counters(usage)
    for kwargs in ({"usage": 5}, {"usage": {"prompt_tokens": -1}}, {"full_text": b"x"}):
        with pytest.raises((TypeError, OverflowError)):
            drovik.StreamCompleteEvent(**{"full_text": "t", "model": "m", **kwargs})
    for cls in (drovik.StreamChunkEvent, drovik.StreamCompleteEvent):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# ---- stub records ---------------------------------------------------------------------------------------


def test_the_run_classes_have_stub_signatures():
    meta = helpers().stub_metadata()
    by_name = {r["name"]: r["type_id"] for r in meta["classes"]}
    for cls in (Workflow, WorkflowBuilder, drovik.WorkflowHandler, drovik.WorkflowResult):
        blocks = [b for b in meta["method_blocks"] if b["type_id"] == by_name[cls.__name__]]
        described = {m["name"] for b in blocks for m in b["methods"]} | {g["name"] for b in blocks for g in b["getters"]}
        public = {n for n in vars(cls) if not n.startswith("_")}
        assert public <= described, (cls.__name__, public - described)
        # the stub's parameters are the ones the method takes
        for m in (m for b in blocks for m in b["methods"] if m["kind"] in ("instance", "static")):
            params = [p for p in inspect.signature(getattr(cls, m["name"])).parameters.values() if p.name != "self"]
            assert [p.name for p in params] == [p["name"] for p in m["params"]], (cls.__name__, m["name"])
    handler_methods = {m["name"]: m for b in meta["method_blocks"] if b["type_id"] == by_name["WorkflowHandler"]
                       for m in b["methods"]}
    respond = handler_methods["respond_to_input"]
    assert [(p["name"], p["kind"]) for p in respond["params"]] == [
        ("request_id", "positional_or_keyword"), ("response", "positional_or_keyword")]
    assert handler_methods["result"]["ret"]["text"] == "typing.Awaitable[WorkflowResult]"


# ---- runs started from inside a step ----------------------------------------------------------------------


async def test_a_run_started_inside_a_step_shares_its_live_objects():
    class Live:
        pass

    live = Live()

    @step
    async def child_start(ctx, ev):
        return StopEvent(result={"same": ev.obj is live, "run_id": ctx.run_id()})

    child = Workflow("child", [child_start])

    @step
    async def parent(ctx, ev):
        handler = await child.run(obj=live)  # not JSON: travels as a session reference of this step's run
        return StopEvent(result={"child": (await handler.result()).result, "run_id": ctx.run_id()})

    result = (await (await Workflow("parent", [parent]).run()).result()).result
    assert result["child"]["same"] is True
    assert result["child"]["run_id"] != result["run_id"]


# ---- retry settings ---------------------------------------------------------------------------------------


async def test_retry_settings_are_taken_and_a_workflow_with_them_runs():
    done = step(lambda ctx, ev: StopEvent(result="ran"))
    config = drovik.RetryConfig(max_retries=1)
    b = WorkflowBuilder("w").step(done)
    assert b.retry_config(config) is b and b.no_retry() is b and b.clear_retry_config() is b
    assert b.retry_config(config).build() is not None
    for wf in (b.build(), Workflow("w", [done], retry_config=config), b.no_retry().build()):
        assert (await (await wf.run()).result()).result == "ran"
    for bad in (None, 5, {"max_retries": 1}):
        with pytest.raises(TypeError):
            b.retry_config(bad)
    with pytest.raises(TypeError):
        Workflow("w", [done], retry_config=5)


# ---- the event stream -------------------------------------------------------------------------------------


@step
def chatty(ctx, ev):
    for i in range(ev.n):
        ctx.write_event_to_stream(Event("note", i=i))
    return StopEvent(result=ev.n)


async def test_a_reader_that_falls_behind_loses_the_oldest_events_only():
    handler = await Workflow("w", [chatty], auto_publish_events=False).run(n=300)
    assert (await handler.result()).result == 300
    seen = [e.i async for e in handler.stream_events()]
    # the stream keeps the 256 most recent events; the gap is skipped without an error
    assert seen == list(range(300 - len(seen), 300)) and 0 < len(seen) <= 256


@pytest.mark.parametrize("coroutine", [True, False])
async def test_events_held_by_the_stream_are_read_in_order_once(coroutine):
    # A wake-up of the reader takes every event the stream holds; each still comes out once, in order.
    if coroutine:
        @step
        async def talk(ctx, ev):
            for i in range(200):
                ctx.write_event_to_stream(Event("note", i=i))
                if i % 50 == 0:
                    await asyncio.sleep(0)
            return StopEvent(result=1)
    else:
        talk = chatty
    handler = await Workflow("w", [talk], auto_publish_events=False).run(n=200)
    seen = [e.i async for e in handler.stream_events()]
    assert seen == list(range(200))
    assert (await handler.result()).result in (1, 200)


async def test_iterators_of_one_handler_share_its_events():
    handler = await Workflow("w", [chatty], auto_publish_events=False).run(n=100)
    first, second = handler.stream_events(), handler.stream_events()

    async def drain(stream, out):
        async for e in stream:
            out.append(e.i)
            await asyncio.sleep(0)

    a, b = [], []
    readers = [asyncio.ensure_future(drain(first, a)), asyncio.ensure_future(drain(second, b))]
    # one of the two gets the end marker; the other ends once result() has closed the stream
    done, waiting = await asyncio.wait(readers, return_when=asyncio.FIRST_COMPLETED)
    assert len(done) == 1
    assert (await handler.result()).result == 100
    await asyncio.gather(*readers)
    assert sorted(a + b) == list(range(100))


async def test_a_handler_keeps_its_stream_open_until_its_result_is_asked_for():
    handler = await Workflow("w", [chatty], auto_publish_events=False).run(n=3)
    assert [e.i async for e in handler.stream_events()] == [0, 1, 2]  # this reader takes the end marker
    late = handler.stream_events().__aiter__()
    nxt = asyncio.ensure_future(late.__anext__())
    done, _ = await asyncio.wait([nxt], timeout=0.2)
    assert not done  # the run has ended, but the handler still holds its stream
    assert (await handler.result()).result == 3
    with pytest.raises(StopAsyncIteration):
        await nxt


# ---- a stream reader that falls behind -------------------------------------------------------------------


def test_a_reader_that_falls_behind_is_told_how_many_events_it_lost(python_child):
    code = """
import asyncio
from drovik import Event, StopEvent, Workflow, step

async def main():
    go, written = [asyncio.Event(), asyncio.Event()], [asyncio.Event(), asyncio.Event()]
    gate = asyncio.Event()

    @step
    async def bursts(ctx, ev):
        ctx.write_event_to_stream(Event("tick", n=0))
        for burst, first in enumerate((1, 1000)):
            await go[burst].wait()
            for n in range(first, first + 999 + burst):
                ctx.write_event_to_stream(Event("tick", n=n))
            written[burst].set()
        await gate.wait()
        return StopEvent(result="done")

    handler = await Workflow("w", [bursts], auto_publish_events=False).run()
    seen = []
    async for ev in handler.stream_events():
        seen.append(ev.n)
        if ev.n in (0, 999):  # let a burst overrun the reader
            burst = 0 if ev.n == 0 else 1
            go[burst].set()
            await written[burst].wait()
        elif ev.n == 1999:
            gate.set()
    print(seen == [0, *range(744, 1000), *range(1744, 2000)], (await handler.result()).result)

asyncio.run(main())
"""
    proc = python_child(code, env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    assert proc.stdout.split() == ["True", "done"]
    warnings = [line for line in proc.stderr.splitlines() if "drovik::stream" in line]
    assert len(warnings) == 2, proc.stderr
    assert "743 events were lost" in warnings[0] and "lost=743" in warnings[0]
    assert "744 events were lost" in warnings[1] and "lost=744" in warnings[1]


@pytest.mark.parametrize("record, form", [
    (drovik.InputRequestEvent(request_id="r1", prompt="ok?"),
     'Event("drovik::InputRequestEvent", request_id=..., prompt=...)'),
    (InputResponseEvent("r1", True), 'Event("drovik::InputResponseEvent", request_id=..., response=...)'),
    (drovik.EventEnvelope(Event("x")), ".event"),
])
@pytest.mark.parametrize("how", ["returned", "sent"])
async def test_a_builtin_record_in_place_of_an_event_is_refused_with_the_form_to_use(record, form, how):
    @step
    def asks(ctx, ev):
        if how == "sent":
            ctx.send_event(record)
        return record

    with pytest.raises(RuntimeError) as info:
        await (await Workflow("w", [asks]).run()).result()
    text = str(info.value)
    assert f"'{type(record).__name__}'" in text and form in text


def test_the_input_request_record_shows_how_a_step_asks_and_how_the_answer_is_taken():
    doc = " ".join(drovik.InputRequestEvent.__doc__.split())
    assert 'Event("drovik::InputRequestEvent", request_id=..., prompt=...)' in doc
    assert 'accepts=["drovik::InputResponseEvent"]' in doc
