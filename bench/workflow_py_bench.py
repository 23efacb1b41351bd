"""Per-event cost of a Python workflow against the same event chain written with bare asyncio.

Run: python bench/workflow_py_bench.py [events]  (after installing the module). Each variant passes one event
along a chain of `events` hops, one step invocation per hop, and ends with a stop event:

  workflow, coroutine steps   a drovik Workflow whose step is an `async def`
  workflow, plain steps       the same with a plain function (run on the blocking pool)
  asyncio tasks + queue       a loop that takes events from an asyncio.Queue and starts one task per event

Prints the time per event of each (best of five runs, all in the same process and event loop) and the ratio of
each workflow variant to the asyncio baseline.
"""
import asyncio
import sys
import time

from drovik import Event, StopEvent, Workflow, step


def chain_workflow(events: int, coroutine: bool) -> Workflow:
    def next_of(i):
        return Event("hop", i=i + 1) if i + 1 < events else StopEvent(result=i + 1)

    if coroutine:
        @step(accepts=["hop"])
        async def hop(ctx, ev):
            return next_of(ev.i)
    else:
        @step(accepts=["hop"])
        def hop(ctx, ev):
            return next_of(ev.i)

    @step
    def start(ctx, ev):
        return Event("hop", i=0)

    return Workflow("chain", [start, hop], auto_publish_events=False)


async def run_workflow(wf: Workflow) -> int:
    handler = await wf.run()
    return (await handler.result()).result


async def run_asyncio(events: int) -> int:
    """The same chain: a router task, a queue of (type, data) events, one task per routed event."""
    queue: asyncio.Queue = asyncio.Queue()

    async def start(data):
        await queue.put(("hop", {"i": 0}))

    async def hop(data):
        i = data["i"]
        await queue.put(("hop", {"i": i + 1}) if i + 1 < events else ("stop", {"result": i + 1}))

    routes = {"start": start, "hop": hop}
    tasks = set()
    await queue.put(("start", {}))
    while True:
        kind, data = await queue.get()
        if kind == "stop":
            return data["result"]
        task = asyncio.get_running_loop().create_task(routes[kind](data))
        tasks.add(task)
        task.add_done_callback(tasks.discard)


async def per_event(make, events: int, repeat: int = 5) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        assert await make() == events
        best = min(best, time.perf_counter() - t0)
    return best / events


async def main(events: int) -> int:
    coroutine_wf = chain_workflow(events, coroutine=True)
    plain_wf = chain_workflow(events, coroutine=False)
    await run_workflow(chain_workflow(10, coroutine=True))  # warm-up: the run time's threads start here
    baseline = await per_event(lambda: run_asyncio(events), events)
    rows = [
        ("workflow, coroutine steps", await per_event(lambda: run_workflow(coroutine_wf), events)),
        ("workflow, plain steps", await per_event(lambda: run_workflow(plain_wf), events)),
    ]
    print(f"{events} events per run, best of 5")
    print(f"{'variant':<28} {'per event':>12} {'ratio':>8}")
    print(f"{'asyncio tasks + queue':<28} {baseline * 1e6:>10.1f}us {1.0:>8.2f}")
    for name, t in rows:
        print(f"{name:<28} {t * 1e6:>10.1f}us {t / baseline:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)))
