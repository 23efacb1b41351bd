"""A long-running process: whether its resident set stays flat over many workflow runs, and how many threads the
plain steps of many runs at once take.

Run: python bench/long_run_bench.py [runs]  (default 100,000; `make bench` runs it in the bench environment).

Runs go 100 at a time. Each run streams events (read by the caller with stream_events()), goes through a plain
`def` step that reads and writes the context and an `async def` step; one run in 10 pauses for human input, is
snapshotted while paused and then answered; one in 4 makes a model call against a loopback OpenAI-format server
(tests/python/mock_openai.py, in a child process so that it neither shares this process's heap nor competes for
its interpreter lock); one in 20 is aborted while it runs. The resident set is read after the first 10% of the
runs (the reference: the process has met every path by then) and at the end; the goal is an end figure within 15%
of the reference, with the default settings.

Then 1,000 runs of one plain step that sleeps 2 ms are started at once: the largest number of threads the process
had meanwhile, against the bound on plain steps running at once (min(32, processors + 4), processors = those the
process may run on; DROVIK_PLAIN_STEP_THREADS sets it), which asyncio's default executor also uses.
"""
import asyncio
import ctypes
import gc
import os
import sys
import time

import drovik
from drovik import ChatMessage, CompletionModel, Event, ProviderOptions, StopEvent, Workflow, step

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from mock_openai import spawn_in_child  # noqa: E402

AT_ONCE = 100


def rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def make_workflow(model) -> Workflow:
    @step
    async def start(ctx, ev):
        for i in range(3):
            ctx.write_event_to_stream(Event("progress", i=i))
        return Event("work", k=ev.k)

    @step(accepts=["work"])
    def work(ctx, ev):
        ctx.set("seen", (ctx.get("seen", 0) or 0) + 1)
        ctx.set("note", {"k": ev.k, "text": "Ünïcödé " * 4})
        if ev.k % 10 == 0:
            return Event("drovik::InputRequestEvent", request_id=f"r{ev.k}", prompt="ok?")
        return Event("call", k=ev.k)

    @step(accepts=["drovik::InputResponseEvent"])
    async def answered(ctx, ev):
        return Event("call", k=-1)

    @step(accepts=["call"])
    async def call(ctx, ev):
        text = ""
        if ev.k % 4 == 1:
            r = await model.complete([ChatMessage.user("hi")])
            text = r.content
        if ev.k % 20 == 3:
            await asyncio.sleep(0.001)  # aborted meanwhile
        return StopEvent(result=text or "done")

    return Workflow("long", [start, work, answered, call], timeout=60)


async def one_run(wf: Workflow, k: int) -> None:
    handler = await wf.run(k=k)
    if k % 20 == 3:
        await asyncio.sleep(0)
        await handler.abort()
        try:
            await handler.result()
        except Exception:
            pass
        return
    async for ev in handler.stream_events():
        # The request's routing is announced on the stream once the run waits for the answer.
        if ev.event_type == "drovik::lifecycle" and ev.to_dict().get("kind") == "event_routed" and \
                ev.to_dict().get("event_type") == "drovik::InputRequestEvent":
            await handler.snapshot()
            await handler.respond_to_input(f"r{k}", True)
    await handler.result()


def trim() -> None:
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


async def flatness(runs: int) -> None:
    child, url = spawn_in_child()
    try:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url, model="gpt-mock"))
        wf = make_workflow(model)
        marks = {}
        reference_at = max(AT_ONCE, runs // 10)
        started = time.perf_counter()
        most_threads = threads()
        done = 0
        while done < runs:
            batch = min(AT_ONCE, runs - done)
            await asyncio.gather(*(one_run(wf, done + i) for i in range(batch)))
            done += batch
            most_threads = max(most_threads, threads())
            if done == reference_at or done == runs:
                await asyncio.sleep(0.05)
                marks[done] = rss_mib()
        took = time.perf_counter() - started
    finally:
        child.stdin.close()
        child.wait(timeout=10)
    ref, end = marks[reference_at], marks[runs]
    print(f"{runs:,} runs ({AT_ONCE} at a time) in {took:.1f} s; threads at most {most_threads}")
    print(f"  resident set after {reference_at:,} runs {ref:7.1f} MiB; after {runs:,} runs {end:7.1f} MiB")
    print(f"  growth end / after {reference_at:,}: {end / ref:.3f} (goal <= 1.15)")


async def thread_bound(count: int = 1000) -> None:
    @step
    def nap(ctx, ev):
        time.sleep(0.002)
        return StopEvent(result=1)

    wf = Workflow("nap", [nap], timeout=120)
    before = threads()
    peak = before
    handlers = [await wf.run() for _ in range(count)]
    pending = [asyncio.ensure_future(h.result()) for h in handlers]
    while not all(p.done() for p in pending):
        peak = max(peak, threads())
        await asyncio.sleep(0.001)
    await asyncio.gather(*pending)
    procs = len(os.sched_getaffinity(0))
    bound = os.environ.get("DROVIK_PLAIN_STEP_THREADS") or f"min(32, {procs} + 4) = {min(32, procs + 4)}"
    print(f"{count} plain-step runs at once: threads {before} before, at most {peak} meanwhile; "
          f"plain steps at once bounded by {bound}")


async def main(runs: int) -> int:
    print(f"drovik {getattr(drovik, '__version__', '')}; {len(os.sched_getaffinity(0))} processors for the process; "
          f"MALLOC_ARENA_MAX={os.environ.get('MALLOC_ARENA_MAX', 'unset')}")
    await flatness(runs)
    trim()
    await thread_bound()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)))
