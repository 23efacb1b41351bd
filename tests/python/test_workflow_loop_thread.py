"""Runs of coroutine steps do their engine work on the thread of the loop that started them.

The same behaviours are checked with that work kept on the run time's workers (the `placement` fixture), so a
difference between the two paths shows as a failure of one of them: the waits a coroutine step makes on the loop's
thread, timeouts, cancellation, pause and resume, and a loop that goes away in the middle of a run.
"""
import asyncio
import gc
import threading
import warnings

import pytest

from drovik import Event, StopEvent, Workflow, step

HANG_GUARD = 60  # seconds: only a hang reaches it


class Unpicklable:
    def __reduce__(self):
        raise TypeError("not picklable")


ITEMS = 40


def contended_steps():
    @step
    async def start(ctx, ev):
        ctx.set("seen", 0)
        for i in range(ITEMS):
            ctx.send_event(Event("item", i=i))
        return None

    @step(accepts=["item"], max_concurrency=8)
    async def work(ctx, ev):
        # Every blocking accessor, between suspensions, while the other workers and the engine hold the
        # context's lock at times.
        key = f"k{ev.i}"
        ctx.set(key, ev.i)
        await asyncio.sleep(0)
        assert ctx.get(key) == ev.i
        ctx.state.set(key + ".s", [ev.i])
        assert ctx.state.get(key + ".s") == [ev.i]
        ctx.set_bytes(key + ".raw", bytes([ev.i]))
        await asyncio.sleep(0)
        assert ctx.get_bytes(key + ".raw") == bytes([ev.i]) and ctx.state.get_bytes(key + ".raw") == bytes([ev.i])
        ctx.session.set(key + ".live", Unpicklable())
        assert ctx.session.has(key + ".live") and isinstance(ctx.session.get(key + ".live"), Unpicklable)
        ctx.session.remove(key + ".live")
        assert not ctx.session.has(key + ".live") and ctx.run_id
        ctx.set("seen", ctx.get("seen") + 1)
        ctx.write_event_to_stream(Event("progress", i=ev.i))
        return Event("done", i=ev.i)

    @step(accepts=["done"])
    async def collect(ctx, ev):
        got = ctx.get("got", []) + [ev.i]
        ctx.set("got", got)
        if len(got) == ITEMS:
            return StopEvent(result={"got": sorted(got), "seen": ctx.get("seen")})
        return None

    return [start, work, collect]


async def test_coroutine_steps_use_every_blocking_accessor_under_contention(placement):
    handler = await Workflow("contended", contended_steps()).run()

    outcome = asyncio.ensure_future(asyncio.wait_for(handler.result(), HANG_GUARD))

    async def snapshots():  # reads of the whole context from the caller, side by side with the steps
        for _ in range(20):
            try:
                await handler.snapshot()
            except RuntimeError as e:  # the run has ended (or its result was taken): nothing to capture any more
                assert "internal channel closed" in str(e) or "Handler already consumed" in str(e)
                return
            await asyncio.sleep(0)

    await snapshots()
    result = await outcome
    assert result.result == {"got": list(range(ITEMS)), "seen": ITEMS}


def sleeping_step(name: str, cancelled: asyncio.Event, started: asyncio.Event | None = None):
    """A coroutine step that sleeps until only a hang would end it, and notes its start and its cancellation."""

    async def body(ctx, ev):
        if started is not None:
            started.set()
        try:
            await asyncio.sleep(HANG_GUARD)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return StopEvent(result="late")

    body.__name__ = name
    return step(body)


async def test_a_run_times_out_while_a_coroutine_step_waits(placement):
    cancelled, started = asyncio.Event(), asyncio.Event()
    handler = await Workflow("slow", [sleeping_step("slow", cancelled, started)], timeout=0.2).run()
    with pytest.raises(TimeoutError, match="workflow timed out after"):
        await asyncio.wait_for(handler.result(), HANG_GUARD)
    # On a loaded machine the limit may come before the step's coroutine ever ran: then there is nothing to cancel.
    if started.is_set():
        await asyncio.wait_for(cancelled.wait(), HANG_GUARD)


async def test_cancelled_result_waits_and_an_abort_leave_the_run_sound(placement):
    gate = asyncio.Event()
    step_cancelled = asyncio.Event()

    @step
    async def gated(ctx, ev):
        await gate.wait()
        return StopEvent(result="open")

    # A cancelled result() loses nothing: a later one gets the outcome.
    handler = await Workflow("gated", [gated]).run()
    waiting = asyncio.ensure_future(handler.result())
    await asyncio.sleep(0.01)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    gate.set()
    assert (await asyncio.wait_for(handler.result(), HANG_GUARD)).result == "open"

    # An abort ends the run and cancels the step's task (once it runs: an abort before its coroutine started
    # leaves nothing to cancel).
    step_started = asyncio.Event()
    handler = await Workflow("stuck", [sleeping_step("stuck", step_cancelled, step_started)]).run()
    await asyncio.wait_for(step_started.wait(), HANG_GUARD)
    await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await asyncio.wait_for(handler.result(), HANG_GUARD)
    await asyncio.wait_for(step_cancelled.wait(), HANG_GUARD)


def gated_step():
    gate = asyncio.Event()

    @step
    async def gated(ctx, ev):
        await gate.wait()
        return StopEvent(result="open")

    return gate, gated


async def test_every_result_awaited_while_the_run_goes_on_gets_its_outcome(placement):
    # Two result() awaited at once on the loop that runs the run: both get the outcome, a later one finds the
    # handler consumed.
    gate, gated = gated_step()
    handler = await Workflow("gated", [gated]).run()
    first, second = asyncio.ensure_future(handler.result()), asyncio.ensure_future(handler.result())
    await asyncio.sleep(0.01)
    assert not first.done() and not second.done()
    gate.set()
    done = await asyncio.wait_for(asyncio.gather(first, second), HANG_GUARD)
    assert [r.result for r in done] == ["open", "open"]
    with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
        await handler.result()

    # result() awaited on the loop of another thread, while the run goes on on this one.
    gate, gated = gated_step()
    handler = await Workflow("gated", [gated]).run()

    async def elsewhere():
        return (await asyncio.wait_for(handler.result(), HANG_GUARD)).result

    other = asyncio.get_running_loop().run_in_executor(None, lambda: asyncio.run(elsewhere()))
    await asyncio.sleep(0.05)
    gate.set()
    assert await asyncio.wait_for(other, HANG_GUARD) == "open"


async def test_pause_and_resume_in_place_on_coroutine_steps(placement):
    started, go_on = asyncio.Event(), asyncio.Event()

    @step
    async def first(ctx, ev):
        started.set()
        await go_on.wait()
        ctx.set("first", True)
        return Event("mid", n=1)

    @step(accepts=["mid"])
    async def second(ctx, ev):
        return StopEvent(result={"n": ev.n + 1, "first": ctx.get("first")})

    handler = await Workflow("paused", [first, second]).run()
    await started.wait()
    await handler.pause()
    go_on.set()
    for _ in range(500):  # the paused run keeps the step's output queued
        if '"mid"' in await handler.snapshot():
            break
        await asyncio.sleep(0.01)
    else:
        raise AssertionError("the step's output never became pending")
    await handler.resume_in_place()
    assert (await asyncio.wait_for(handler.result(), HANG_GUARD)).result == {"n": 2, "first": True}


@pytest.mark.parametrize("gone", ["closed", "closed-and-freed"])
def test_a_loop_that_goes_away_mid_run_leaves_the_run_to_its_time_limit(placement, gone):
    # The step's task goes with its loop; the run's own work (here its time limit) carries on without the loop
    # instead of waiting in a batch nobody runs.
    started = threading.Event()

    @step
    async def waits(ctx, ev):
        started.set()
        await asyncio.sleep(HANG_GUARD)
        return StopEvent(result="late")

    async def start():
        handler = await Workflow("orphan", [waits], timeout=0.3).run()
        while not started.is_set():
            await asyncio.sleep(0.001)
        return handler

    owner = asyncio.new_event_loop()
    handler = owner.run_until_complete(start())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the step's task is destroyed pending, with its loop
        owner.close()
        if gone == "closed-and-freed":
            del owner
            gc.collect()

    async def outcome():
        with pytest.raises(TimeoutError, match="workflow timed out after"):
            await asyncio.wait_for(handler.result(), HANG_GUARD)

    asyncio.run(outcome())


# ---- how a coroutine step's task ends ------------------------------------------------------------------------


async def returns_after_waits(ctx, ev):
    for _ in range(3):
        await asyncio.sleep(0)
    return StopEvent(result="waited")


async def raises(ctx, ev):
    await asyncio.sleep(0)
    raise ValueError("broken step")


async def cancels_itself(ctx, ev):
    asyncio.current_task().cancel()
    await asyncio.sleep(0)
    return StopEvent(result="not reached")


async def survives_its_cancellation(ctx, ev):
    asyncio.current_task().cancel()
    try:
        await asyncio.sleep(0)
    except asyncio.CancelledError:
        asyncio.current_task().uncancel()
    return StopEvent(result="kept going")


async def times_out(ctx, ev):
    async with asyncio.timeout(0.001):
        await asyncio.sleep(10)
    return StopEvent(result="not reached")


async def inside_its_task(ctx, ev):
    task = asyncio.current_task()
    return StopEvent(result=["inside_its_task" in repr(task), len(task.get_stack()) >= 1, task.done()])


@pytest.mark.parametrize(
    "body,outcome",
    [
        (returns_after_waits, "waited"),
        (raises, RuntimeError("Workflow error: step 'only' failed: ValueError: broken step")),
        (cancels_itself, RuntimeError("Workflow error: step 'only' failed: CancelledError: ")),
        (survives_its_cancellation, "kept going"),
        (times_out, RuntimeError("Workflow error: step 'only' failed: TimeoutError: ")),
        (inside_its_task, [True, True, False]),
    ],
    ids=["returns", "raises", "cancelled", "uncancelled", "timeout", "task"],
)
async def test_a_coroutine_steps_task_ends_as_its_coroutine_does(placement, body, outcome):
    # The step's task is an asyncio task of the step's coroutine: its waits, its cancellation, asyncio.timeout()
    # and its repr and stack behave as for the coroutine alone, and a task that ends with an exception is not
    # reported as never retrieved once freed (the run has the error).
    reported = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, context: reported.append(context))
    body.__name__ = "only"
    handler = await Workflow("w", [step(body)], auto_publish_events=False).run()
    if isinstance(outcome, Exception):
        with pytest.raises(Exception) as info:
            await asyncio.wait_for(handler.result(), HANG_GUARD)
        assert (type(info.value), str(info.value)) == (type(outcome), str(outcome))
    else:
        assert (await asyncio.wait_for(handler.result(), HANG_GUARD)).result == outcome
    del handler
    for _ in range(3):
        await asyncio.sleep(0)
    gc.collect()
    await asyncio.sleep(0)
    loop.set_exception_handler(None)
    assert reported == []
