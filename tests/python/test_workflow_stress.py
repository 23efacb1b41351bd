"""Many runs at once, each poked at random points: no hang, no crash, no lost or doubled event, and the result of
an uninterrupted run wherever the run was not aborted."""
import asyncio
import json
import random

import pytest

from drovik import Event, StopEvent, Workflow, step

REQUEST = "drovik::InputRequestEvent"
RESPONSE = "drovik::InputResponseEvent"
RUNS = 1000
ABORTED = "^Workflow error: workflow aborted$"


def stress_workflow(all_coroutines: bool = False) -> Workflow:
    """Five steps with context writes: start -> a (coroutine) -> ask (coroutine, asks for input) -> answered (plain)
    -> last (coroutine). Every step adds its mark to a list in the context, so a lost or doubled step shows in the
    result. With `all_coroutines` the plain steps are coroutine steps too: the run's engine work then stays on the
    caller's loop thread, where the steps' blocking context calls must not stall it."""

    def start_body(ctx, ev):
        ctx.set("n", ev.n)
        ctx.set("marks", ["start"])
        return Event("a", n=ev.n)

    def answered_body(ctx, ev):
        ctx.set("marks", ctx.get("marks") + ["answered"])
        return Event("c", answer=ev.response)

    if all_coroutines:
        async def start(ctx, ev):
            return start_body(ctx, ev)

        async def answered(ctx, ev):
            return answered_body(ctx, ev)
    else:
        def start(ctx, ev):
            return start_body(ctx, ev)

        def answered(ctx, ev):
            return answered_body(ctx, ev)
    start = step(start)
    answered = step(accepts=[RESPONSE])(answered)

    @step(accepts=["a"])
    async def a(ctx, ev):
        await asyncio.sleep(0)
        ctx.set("marks", ctx.get("marks") + ["a"])
        ctx.set("double", ev.n * 2)
        return Event("b")

    @step(accepts=["b"])
    async def ask(ctx, ev):
        ctx.set("marks", ctx.get("marks") + ["ask"])
        request = Event(REQUEST, request_id=f"r-{ctx.get('n')}", prompt="more?", metadata={})
        ctx.write_event_to_stream(request)
        return request

    @step(accepts=["c"])
    async def last(ctx, ev):
        marks = ctx.get("marks") + ["last"]
        return StopEvent(result={"n": ctx.get("n"), "double": ctx.get("double"), "answer": ev.answer, "marks": marks})

    return Workflow("stress", [start, a, ask, answered, last], auto_publish_events=False)


def expected(n: int) -> dict:
    return {"n": n, "double": 2 * n, "answer": n + 1, "marks": ["start", "a", "ask", "answered", "last"]}


async def drive(wf: Workflow, n: int, rng: random.Random) -> str:
    """One run with random pauses, snapshots, resumes and perhaps an abort; answers its input request once it shows
    on the stream. Returns how it ended."""
    handler = await wf.run(n=n)
    abort_at = rng.randrange(12) if rng.random() < 0.25 else None
    aborted = False

    async def poke():
        try:
            await poke_until_end()
        except RuntimeError:
            pass  # the run has ended: a control after the end is refused, and the result below tells the rest

    async def poke_until_end():
        nonlocal aborted
        for i in range(rng.randrange(1, 6)):
            await asyncio.sleep(0 if rng.random() < 0.5 else rng.random() * 0.002)
            if abort_at is not None and i >= abort_at % 5:
                await handler.abort()
                aborted = True
                return
            action = rng.randrange(3)
            if action == 0:
                await handler.pause()
                await asyncio.sleep(0)
                await handler.resume_in_place()
            elif action == 1:
                snap = json.loads(await handler.snapshot())
                assert snap["workflow_name"] == "stress"
            else:
                await handler.resume_in_place()

    async def answer():
        async for ev in handler.stream_events():
            if ev.event_type == REQUEST:
                assert ev.request_id == f"r-{n}"
                await handler.respond_to_input(ev.request_id, n + 1)
                return

    poking = asyncio.ensure_future(poke())
    answering = asyncio.ensure_future(answer())
    await poking
    if aborted:
        answering.cancel()
        try:
            result = await handler.result()
        except RuntimeError as e:
            assert str(e) == "Workflow error: workflow aborted"
            return "aborted"
        assert result.result == expected(n)  # the abort came after the end
        return "finished"
    await answering
    result = await handler.result()
    assert result.result == expected(n)
    return "finished"


@pytest.mark.timeout(240)
@pytest.mark.parametrize("all_coroutines", [False, True], ids=["mixed-steps", "coroutine-steps"])
@pytest.mark.parametrize("seed", [1, 2])
async def test_many_runs_poked_at_random_points(seed, all_coroutines):
    wf = stress_workflow(all_coroutines)
    rng = random.Random(seed)
    ends = await asyncio.wait_for(asyncio.gather(*(drive(wf, n, random.Random(rng.random())) for n in range(RUNS))),
                                  timeout=180)
    assert len(ends) == RUNS
    assert "finished" in ends
