"""How many plain steps run at once over all runs of a process: the bound, its setting, and steps waiting for a
place."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from private_helpers import LOAD_HELPERS, helpers

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("setting, processors, bound", [
    ("", 15, 19),
    ("", 1, 5),
    ("", 28, 32),
    ("", 200, 32),
    ("3", 6, 3),
    ("64", 6, 64),
    ("1", 200, 1),
    ("0", 6, 10),
    ("-2", 6, 10),
    ("+2", 6, 10),
    (" 2", 6, 10),
    ("2 ", 6, 10),
    ("2.5", 6, 10),
    ("two", 6, 10),
    ("99999999999999999999999", 6, 10),
])
def test_the_bound_and_its_setting(setting, processors, bound):
    # (an empty setting: the variable unset)
    assert helpers().plain_step_threads_for(setting, processors) == bound


CHILD = textwrap.dedent("""
    import asyncio, json, os, threading, time
    {load}
    from drovik import StopEvent, Workflow, step

    RUNS = {runs}
    lock = threading.Lock()
    running = most = 0

    @step
    def nap(ctx, ev):
        global running, most
        with lock:
            running += 1
            most = max(most, running)
        time.sleep(0.003)
        with lock:
            running -= 1
        return StopEvent(result=1)

    def threads():
        return len(os.listdir("/proc/self/task"))

    def workers():
        n = 0
        for t in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{{t}}/comm") as f:
                    n += f.read().strip() == "drovik-worker"
            except OSError:  # ended meanwhile
                pass
        return n

    async def main():
        wf = Workflow("nap", [nap], timeout=300)
        await (await wf.run()).result()
        before = peak = threads()
        started = workers()
        handlers = [await wf.run() for _ in range(RUNS)]
        waits = [asyncio.ensure_future(h.result()) for h in handlers]
        while not all(w.done() for w in waits):
            peak = max(peak, threads())
            await asyncio.sleep(0.002)
        results = [(await w).result for w in waits]
        print(json.dumps({{"most": most, "done": sum(results), "before": before, "peak": peak, "started": started,
                          "bound": helpers.plain_step_threads(), "processors": len(os.sched_getaffinity(0))}}))

    asyncio.run(main())
""")


def run_child(setting, runs):
    env = dict(os.environ)
    env.pop("DROVIK_PLAIN_STEP_THREADS", None)
    if setting is not None:
        env["DROVIK_PLAIN_STEP_THREADS"] = setting
    out = subprocess.run([sys.executable, "-c", CHILD.format(load=LOAD_HELPERS, runs=runs)], env=env,
                         capture_output=True, text=True, timeout=300, cwd=HERE)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("setting", [None, "3", "1"])
def test_plain_steps_of_many_runs_run_at_most_the_bound_at_once(setting):
    got = run_child(setting, runs=400)
    expected = int(setting) if setting else min(32, got["processors"] + 4)
    assert got["bound"] == expected
    assert got["done"] == 400
    assert 1 <= got["most"] <= expected
    # The threads that ran them: the run time's workers (one per processor, at least two; those not there before
    # the runs start as the work first needs them) and at most one stand-in per step running beside a worker, and
    # one per worker that runs a step.
    unstarted = max(0, max(2, got["processors"]) - got["started"])
    assert got["peak"] <= got["before"] + unstarted + 2 * expected + 2, got


BOUND_ONE = textwrap.dedent("""
    import asyncio, threading
    from drovik import StopEvent, Workflow, step

    gate = threading.Event()
    ran = []

    @step
    def blocker(ctx, ev):
        ran.append("blocker")
        gate.wait(60)
        return StopEvent(result="blocker")

    @step
    def later(ctx, ev):
        ran.append("later")
        return StopEvent(result="later")

    async def main():
        first = await Workflow("a", [blocker], timeout=120).run()
        while not ran:
            await asyncio.sleep(0.001)
        waiting = await Workflow("b", [later], timeout=120).run()
        await asyncio.sleep(0.05)
        assert ran == ["blocker"], ran  # no place free: the second step waits
        await waiting.abort()
        try:
            await waiting.result()
        except Exception:
            pass
        gate.set()
        assert (await first.result()).result == "blocker"
        # The aborted run's wait took no place: a later step runs.
        assert (await (await Workflow("c", [later], timeout=120).run()).result()).result == "later"
        assert ran == ["blocker", "later"], ran
        print("ok")

    asyncio.run(main())
""")


def test_a_step_waiting_for_a_place_is_aborted_without_taking_one():
    env = dict(os.environ, DROVIK_PLAIN_STEP_THREADS="1")
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", BOUND_ONE], env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


LIMIT_AFTER_WAIT = textwrap.dedent("""
    import asyncio, sys, threading, time
    from drovik import StopEvent, Workflow, step

    gate = threading.Event()
    held = threading.Event()

    @step
    def holder(ctx, ev):
        held.set()
        gate.wait(60)
        return StopEvent(result="holder")

    @step
    def quick(ctx, ev):
        return StopEvent(result="quick")

    @step(max_concurrency=1)
    def capped(ctx, ev):
        return StopEvent(result="capped")

    @step
    def overrun(ctx, ev):
        time.sleep(0.6)
        return StopEvent(result="overrun")

    async def outcome(wf):
        try:
            return (await (await wf.run()).result()).result
        except RuntimeError as e:
            return str(e)

    async def main(step_fn):
        for _ in range(3):
            gate.clear()
            held.clear()
            first = await Workflow("a", [holder], timeout=120).run()
            while not held.is_set():
                await asyncio.sleep(0.001)
            limited = Workflow.builder("b").step(step_fn).step_timeout(0.2).timeout(120).build()
            waiting = asyncio.ensure_future(outcome(limited))
            await asyncio.sleep(0.4)  # longer than the limit, all of it spent waiting for the one thread
            gate.set()
            print(await waiting)
            assert (await first.result()).result == "holder"

    asyncio.run(main(globals()[sys.argv[1]]))
""")


@pytest.mark.parametrize("name, expected", [
    ("quick", "quick"),
    ("capped", "capped"),
    ("overrun", "Workflow error: step 'overrun' timed out after 200ms"),
])
def test_a_step_limit_counts_from_the_step_having_its_thread(name, expected):
    env = dict(os.environ, DROVIK_PLAIN_STEP_THREADS="1")
    out = subprocess.run([sys.executable, "-c", LIMIT_AFTER_WAIT, name], env=env, capture_output=True, text=True,
                         timeout=120, cwd=HERE)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:-1] == [expected] * 3


DURATION_AFTER_WAIT = textwrap.dedent("""
    import asyncio, sys, threading
    from drovik import StopEvent, Workflow, step

    gate = threading.Event()
    held = threading.Event()

    @step
    def holder(ctx, ev):
        held.set()
        gate.wait(60)
        return StopEvent(result="holder")

    def quick(ctx, ev):
        return StopEvent(result="quick")

    async def durations(handler):
        out = []
        async for ev in handler.stream_events():
            if ev.event_type == "drovik::lifecycle" and ev.kind == "step_completed":
                out.append(ev.duration_ms)
        await handler.result()
        return out

    async def main(settings):
        for _ in range(3):
            gate.clear()
            held.clear()
            first = await Workflow("a", [holder], timeout=120).run()
            while not held.is_set():
                await asyncio.sleep(0.001)
            builder = Workflow.builder("b").step(step(max_concurrency=int(settings[0]))(quick)).timeout(120)
            if settings[1] != "none":
                builder = builder.step_timeout(float(settings[1]))
            waiting = asyncio.ensure_future(durations(await builder.build().run()))
            await asyncio.sleep(0.4)  # all of it spent waiting for the one thread
            gate.set()
            print(await waiting)
            assert (await first.result()).result == "holder"

    asyncio.run(main(sys.argv[1:]))
""")


@pytest.mark.parametrize("max_concurrency, step_timeout", [("0", "none"), ("1", "none"), ("0", "30"), ("2", "30")])
def test_a_step_duration_leaves_out_the_wait_for_its_thread(max_concurrency, step_timeout):
    # The step's own work takes next to no time; the 0.4s it waited for the one thread before it ran is no part of
    # the duration its "step_completed" event reports, as it is none of its time limit.
    env = dict(os.environ, DROVIK_PLAIN_STEP_THREADS="1")
    out = subprocess.run([sys.executable, "-c", DURATION_AFTER_WAIT, max_concurrency, step_timeout], env=env,
                         capture_output=True, text=True, timeout=120, cwd=HERE)
    assert out.returncode == 0, out.stderr
    runs = [json.loads(line) for line in out.stdout.split("\n")[:-1]]
    assert len(runs) == 3 and all(len(d) == 1 and d[0] < 400 for d in runs), runs
