"""Python workflow cost on drovik next to the pure-Python `llama-index-workflows` and to bare asyncio.

Run: python bench/workflow_peer_bench.py [repetitions]  (`make bench` runs it in the bench environment, where the
peer library is installed; without it the peer columns are left out). One process, one event loop; the variants
of every workload are run interleaved, `repetitions` times each, and the median is printed.

Workloads (no-op steps, `async def` and plain `def`):
  chain      a chain of 10 steps: start -> s0 -> ... -> s9 -> stop; us per routed event (11 per run)
  fan-out    start sends 100 items to a worker step (8 at once), each worker result reaches a collector that
             stops the run at the 100th; us per item
  one step   one step from start to stop; us per run (each sample times 10 runs one after the other, for every
             variant alike: a single run is short enough that one sample would mostly measure the caches and
             the allocator state the previous variant left behind)
  stream     one step writes 200 events to the stream, the caller reads them with stream_events(); us per event
  fan-out, ctx-counting collector
             the fan-out above with the collector as users write it: one step at a time (max_concurrency=1)
             counting in the run's context with ctx.get / ctx.set (the peer: ctx.store.get / set); us per item

Context access: one step calls each context method 2,000 times in a loop (timed inside the step), in an `async
def` and in a plain step, next to the same loop over a Python dict (get, set) and, for the peer, its awaited
ctx.store.get / set; us per call.

Each row prints us per unit for drovik, the peer and bare asyncio, and the ratios peer/drovik (the speed-up over
the peer) and drovik/asyncio. Memory: 1,000 runs alive at once (each waiting in a step), measured as the growth
of the process's resident set per run, and how much of it is returned once they have ended, for drovik, the peer
and bare asyncio (a router task and a waiting step task per run), drovik first; then drovik's figure above bare
asyncio's. The same measured in fresh processes (one child process per figure, the growth of its resident set
from before the first run to 1,000 runs alive, so that what the first run sets up counts too; drovik and bare
asyncio alternating, three each, medians). Of that growth, the part that is mapped file pages (the code the first
run pages in, shared with every other process that maps the file) depends on how the kernel caches the file: a
module written in large chunks may sit in the page cache in folios of up to 2 MiB, which are mapped whole. The goal
is judged on the rest, the memory the runs allocate (anonymous pages); both are printed.
"""
import asyncio
import ctypes
import gc
import os
import statistics
import subprocess
import sys
import time

import drovik
from drovik import Event, StopEvent, Workflow, step

try:
    import workflows as peer
    from workflows import Context as PeerContext
    from workflows import Workflow as PeerWorkflow
    from workflows import step as peer_step
    from workflows.events import Event as PeerEvent
    from workflows.events import StartEvent as PeerStart
    from workflows.events import StopEvent as PeerStop
except ImportError:  # the peer lives in the bench environment only
    peer = None

CHAIN = 10
FAN_ITEMS = 100
FAN_WORKERS = 8
STREAM_EVENTS = 200


# ---- drovik ---------------------------------------------------------------------------------------------------

def drovik_chain(coroutine: bool) -> Workflow:
    steps = []
    for i in range(CHAIN):
        out = (lambda ev, i=i: Event(f"e{i + 1}")) if i + 1 < CHAIN else (lambda ev: StopEvent(result=CHAIN))
        if coroutine:
            async def body(ctx, ev, out=out):
                return out(ev)
        else:
            def body(ctx, ev, out=out):
                return out(ev)
        body.__name__ = f"s{i}"
        steps.append(step(accepts=[f"e{i}"])(body))

    # The start step is of the variant's kind, as on the peer: a run of coroutine steps only keeps its engine
    # work on the caller's loop.
    if coroutine:
        @step
        async def start(ctx, ev):
            return Event("e0")
    else:
        @step
        def start(ctx, ev):
            return Event("e0")

    return Workflow("chain", [start, *steps], auto_publish_events=False)


def drovik_fan(coroutine: bool) -> Workflow:
    count = {"n": 0}

    def items():
        count["n"] = 0
        return [Event("item", i=i) for i in range(FAN_ITEMS)]

    if coroutine:
        @step
        async def start(ctx, ev):
            return items()
    else:
        @step
        def start(ctx, ev):
            return items()

    if coroutine:
        @step(accepts=["item"], max_concurrency=FAN_WORKERS)
        async def work(ctx, ev):
            return Event("done")

        @step(accepts=["done"])
        async def collect(ctx, ev):
            count["n"] += 1
            return StopEvent(result=count["n"]) if count["n"] == FAN_ITEMS else None
    else:
        @step(accepts=["item"], max_concurrency=FAN_WORKERS)
        def work(ctx, ev):
            return Event("done")

        @step(accepts=["done"], max_concurrency=1)
        def collect(ctx, ev):
            count["n"] += 1
            return StopEvent(result=count["n"]) if count["n"] == FAN_ITEMS else None

    return Workflow("fan", [start, work, collect], auto_publish_events=False)


def drovik_fan_ctx(coroutine: bool) -> Workflow:
    """The fan-out with its collector counting in the run's context, one step at a time."""
    if coroutine:
        @step
        async def start(ctx, ev):
            return [Event("item", i=i) for i in range(FAN_ITEMS)]

        @step(accepts=["item"], max_concurrency=FAN_WORKERS)
        async def work(ctx, ev):
            return Event("done")

        @step(accepts=["done"], max_concurrency=1)
        async def collect(ctx, ev):
            n = ctx.get("n", 0) + 1
            ctx.set("n", n)
            return StopEvent(result=n) if n == FAN_ITEMS else None
    else:
        @step
        def start(ctx, ev):
            return [Event("item", i=i) for i in range(FAN_ITEMS)]

        @step(accepts=["item"], max_concurrency=FAN_WORKERS)
        def work(ctx, ev):
            return Event("done")

        @step(accepts=["done"], max_concurrency=1)
        def collect(ctx, ev):
            n = ctx.get("n", 0) + 1
            ctx.set("n", n)
            return StopEvent(result=n) if n == FAN_ITEMS else None

    return Workflow("fan_ctx", [start, work, collect], auto_publish_events=False)


def drovik_one(coroutine: bool) -> Workflow:
    if coroutine:
        @step
        async def only(ctx, ev):
            return StopEvent(result=1)
    else:
        @step
        def only(ctx, ev):
            return StopEvent(result=1)
    return Workflow("one", [only], auto_publish_events=False)


def drovik_stream(coroutine: bool) -> Workflow:
    if coroutine:
        @step
        async def talk(ctx, ev):
            for i in range(STREAM_EVENTS):
                ctx.write_event_to_stream(Event("tick", i=i))
            return StopEvent(result=1)
    else:
        @step
        def talk(ctx, ev):
            for i in range(STREAM_EVENTS):
                ctx.write_event_to_stream(Event("tick", i=i))
            return StopEvent(result=1)
    return Workflow("stream", [talk], auto_publish_events=False)


async def drovik_result(wf: Workflow):
    handler = await wf.run()
    return (await handler.result()).result


async def drovik_streamed(wf: Workflow):
    handler = await wf.run()
    seen = 0
    async for ev in handler.stream_events():
        if ev.event_type == "tick":
            seen += 1
    await handler.result()
    return seen


# ---- the peer -------------------------------------------------------------------------------------------------

def as_method(cls_name: str, fn):
    """The peer tells methods from free functions by their qualified name."""
    fn.__qualname__ = f"{cls_name}.{fn.__name__}"
    return fn


def peer_chain(coroutine: bool):
    classes = [type(f"E{i}", (PeerEvent,), {"__module__": __name__}) for i in range(CHAIN)]
    ns = {}

    def start(self, ev: PeerStart) -> classes[0]:
        return classes[0]()

    async def astart(self, ev: PeerStart) -> classes[0]:
        return classes[0]()

    first = astart if coroutine else start
    first.__annotations__ = {"ev": PeerStart, "return": classes[0]}
    first.__name__ = "start"
    first.__qualname__ = "PeerChain.start"
    ns["start"] = peer_step(first)
    for i in range(CHAIN):
        nxt = classes[i + 1] if i + 1 < CHAIN else PeerStop
        if coroutine:
            async def body(self, ev, nxt=nxt):
                return nxt(result=CHAIN) if nxt is PeerStop else nxt()
        else:
            def body(self, ev, nxt=nxt):
                return nxt(result=CHAIN) if nxt is PeerStop else nxt()
        body.__annotations__ = {"ev": classes[i], "return": nxt}
        body.__name__ = f"s{i}"
        body.__qualname__ = f"PeerChain.s{i}"
        ns[f"s{i}"] = peer_step(body)
    return type("PeerChain", (PeerWorkflow,), ns)(timeout=None)


if peer is not None:
    class PeerItem(PeerEvent):
        i: int

    class PeerDone(PeerEvent):
        pass

    class PeerTick(PeerEvent):
        i: int


def peer_fan(coroutine: bool):
    count = {"n": 0}

    async def start(self, ctx: PeerContext, ev: PeerStart) -> PeerItem:
        count["n"] = 0
        for i in range(FAN_ITEMS):
            ctx.send_event(PeerItem(i=i))
        return None

    if coroutine:
        async def work(self, ev: PeerItem) -> PeerDone:
            return PeerDone()

        async def collect(self, ev: PeerDone) -> PeerStop:
            count["n"] += 1
            return PeerStop(result=count["n"]) if count["n"] == FAN_ITEMS else None
    else:
        def work(self, ev: PeerItem) -> PeerDone:
            return PeerDone()

        def collect(self, ev: PeerDone) -> PeerStop:
            count["n"] += 1
            return PeerStop(result=count["n"]) if count["n"] == FAN_ITEMS else None

    ns = {"start": peer_step(as_method("PeerFan", start)),
          "work": peer_step(num_workers=FAN_WORKERS)(as_method("PeerFan", work)),
          "collect": peer_step(num_workers=1)(as_method("PeerFan", collect))}
    return type("PeerFan", (PeerWorkflow,), ns)(timeout=None)


def peer_fan_ctx(coroutine: bool):
    if not coroutine:
        return None  # the peer's context store is awaited: its plain steps cannot count in it

    async def start(self, ctx: PeerContext, ev: PeerStart) -> PeerItem:
        for i in range(FAN_ITEMS):
            ctx.send_event(PeerItem(i=i))
        return None

    async def work(self, ev: PeerItem) -> PeerDone:
        return PeerDone()

    async def collect(self, ctx: PeerContext, ev: PeerDone) -> PeerStop:
        n = await ctx.store.get("n", default=0) + 1
        await ctx.store.set("n", n)
        return PeerStop(result=n) if n == FAN_ITEMS else None

    ns = {"start": peer_step(as_method("PeerFanCtx", start)),
          "work": peer_step(num_workers=FAN_WORKERS)(as_method("PeerFanCtx", work)),
          "collect": peer_step(num_workers=1)(as_method("PeerFanCtx", collect))}
    return type("PeerFanCtx", (PeerWorkflow,), ns)(timeout=None)


def peer_one(coroutine: bool):
    if coroutine:
        async def only(self, ev: PeerStart) -> PeerStop:
            return PeerStop(result=1)
    else:
        def only(self, ev: PeerStart) -> PeerStop:
            return PeerStop(result=1)
    return type("PeerOne", (PeerWorkflow,), {"only": peer_step(as_method("PeerOne", only))})(timeout=None)


def peer_stream(coroutine: bool):
    if not coroutine:
        return None  # the peer's plain steps run on a thread without a loop and cannot write to the stream

    async def talk(self, ctx: PeerContext, ev: PeerStart) -> PeerStop:
        for i in range(STREAM_EVENTS):
            ctx.write_event_to_stream(PeerTick(i=i))
        return PeerStop(result=1)
    return type("PeerStream", (PeerWorkflow,), {"talk": peer_step(as_method("PeerStream", talk))})(timeout=None)


async def peer_result(wf):
    return await wf.run()


async def peer_streamed(wf):
    handler = wf.run()
    seen = 0
    async for ev in handler.stream_events():
        if isinstance(ev, PeerTick):
            seen += 1
    await handler
    return seen


# ---- bare asyncio ---------------------------------------------------------------------------------------------

async def bare_route(routes, first):
    """A router task: takes (kind, data) from a queue and starts one task per event, as the engines do."""
    queue: asyncio.Queue = asyncio.Queue()
    tasks = set()
    loop = asyncio.get_running_loop()
    queue.put_nowait(first)
    while True:
        kind, data = await queue.get()
        if kind == "stop":
            return data
        task = loop.create_task(routes[kind](queue, data))
        tasks.add(task)
        task.add_done_callback(tasks.discard)


def bare_chain():
    async def start(q, data):
        q.put_nowait(("e0", None))

    def hop(i):
        async def body(q, data):
            q.put_nowait((f"e{i + 1}", None) if i + 1 < CHAIN else ("stop", CHAIN))
        return body

    routes = {"start": start, **{f"e{i}": hop(i) for i in range(CHAIN)}}
    return lambda: bare_route(routes, ("start", None))


def bare_fan():
    count = {"n": 0}
    sem = asyncio.Semaphore(FAN_WORKERS)

    async def start(q, data):
        count["n"] = 0
        for i in range(FAN_ITEMS):
            q.put_nowait(("item", i))

    async def work(q, data):
        async with sem:
            q.put_nowait(("done", None))

    async def collect(q, data):
        count["n"] += 1
        if count["n"] == FAN_ITEMS:
            q.put_nowait(("stop", count["n"]))

    routes = {"start": start, "item": work, "done": collect}
    return lambda: bare_route(routes, ("start", None))


def bare_one():
    async def only(q, data):
        q.put_nowait(("stop", 1))
    return lambda: bare_route({"start": only}, ("start", None))


def bare_stream():
    async def run():
        stream: asyncio.Queue = asyncio.Queue()

        async def talk(q, data):
            for i in range(STREAM_EVENTS):
                stream.put_nowait(("tick", i))
            stream.put_nowait(None)
            q.put_nowait(("stop", 1))

        reader_seen = 0

        async def reader():
            nonlocal reader_seen
            while (item := await stream.get()) is not None:
                reader_seen += 1

        r = asyncio.get_running_loop().create_task(reader())
        await bare_route({"start": talk}, ("start", None))
        await r
        return reader_seen
    return run


# ---- measuring ------------------------------------------------------------------------------------------------

async def timed(fn, runs: int) -> float:
    t0 = time.perf_counter()
    for _ in range(runs):
        await fn()
    return time.perf_counter() - t0


WORKLOADS = [
    # name, unit, units per run, runs per sample, drovik (factory, runner), peer (factory, runner), bare factory,
    # expected result
    ("chain of 10 steps", "routed event", CHAIN + 1, 1, (drovik_chain, drovik_result),
     (lambda c: peer_chain(c), peer_result), bare_chain, CHAIN),
    ("fan-out 100 to 8 workers + collector", "item", FAN_ITEMS, 1, (drovik_fan, drovik_result),
     (lambda c: peer_fan(c), peer_result), bare_fan, FAN_ITEMS),
    ("fan-out, ctx-counting collector", "item", FAN_ITEMS, 1, (drovik_fan_ctx, drovik_result),
     (lambda c: peer_fan_ctx(c), peer_result), bare_fan, FAN_ITEMS),
    ("one step, start to stop", "run", 1, 10, (drovik_one, drovik_result), (lambda c: peer_one(c), peer_result),
     bare_one, 1),
    ("stream_events", "event", STREAM_EVENTS, 1, (drovik_stream, drovik_streamed),
     (lambda c: peer_stream(c), peer_streamed), bare_stream, STREAM_EVENTS),
]


async def drovik_workloads(runs: int) -> None:
    """`runs` samples of every drovik workload above, with coroutine and with plain steps, each result checked:
    the work the module build's profile (scripts/pgo_train.py) and its link order (scripts/hot_order.py) are
    taken from."""
    for _, _, _, per_sample, (make, run), _, _, expected in WORKLOADS:
        for coroutine in (True, False):
            wf = make(coroutine)
            for _ in range(runs * per_sample):
                got = await run(wf)
                assert got == expected, (got, expected)


async def measure(reps: int) -> list[tuple]:
    rows = []
    for name, unit, units, runs, (dmake, drun), (pmake, prun), bmake, expected in WORKLOADS:
        bare = bmake()
        for coroutine in (True, False):
            dwf = dmake(coroutine)
            variants = {"drovik": lambda: drun(dwf), "asyncio": bare}
            pwf = pmake(coroutine) if peer is not None else None
            if pwf is not None:
                variants["peer"] = lambda: prun(pwf)
            for label, fn in variants.items():  # warm-up, and a check that every variant does the work
                got = await fn()
                if got != expected:
                    raise SystemExit(f"{name} on {label}: got {got!r}, expected {expected!r}")
            times = {label: [] for label in variants}
            for _ in range(reps):
                for label, fn in variants.items():
                    times[label].append(await timed(fn, runs))
            per = {label: statistics.median(t) * 1e6 / (units * runs) for label, t in times.items()}
            rows.append((name + (", async def" if coroutine else ", def"), unit, per))
    return rows


def trim_heap() -> None:
    """Hands freed heap memory back to the system, so that the resident set shows what is still in use."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


async def resident_per_run(start, finish, runs: int = 1000) -> tuple[float, float]:
    """Resident-set growth per run with `runs` runs alive at once (each waiting in a step), and the share of it
    returned once they have ended. `start()` starts one run and returns what `finish(held)` ends after release."""
    gc.collect()
    trim_heap()
    before = rss_kib()
    held = [await start() for _ in range(runs)]
    await asyncio.sleep(0.05)
    alive = rss_kib()
    await finish(held)
    del held
    gc.collect()
    await asyncio.sleep(0.05)
    trim_heap()
    after = rss_kib()
    return (alive - before) / runs, (alive - after) / max(1, alive - before)


def gated_workflow(gate: asyncio.Event) -> Workflow:
    """A workflow whose one step waits on `gate` before it stops the run."""

    @step
    async def hold(ctx, ev):
        await gate.wait()
        return StopEvent(result=1)

    return Workflow("held", [hold], auto_publish_events=False)


def gated_bare_routes(gate: asyncio.Event) -> dict:
    """The same run in bare asyncio: one route that waits on `gate`, then puts the stop on the queue."""

    async def bare_hold(q, data):
        await gate.wait()
        q.put_nowait(("stop", 1))

    return {"start": bare_hold}


async def memory() -> dict:
    """Memory per live run for drovik, the peer and bare asyncio, each run waiting in one step on a gate."""
    out = {}
    gate = asyncio.Event()
    wf = gated_workflow(gate)
    await drovik_result(drovik_one(True))

    async def drovik_finish(handlers):
        gate.set()
        for h in handlers:
            await h.result()

    out["drovik"] = await resident_per_run(wf.run, drovik_finish)

    bare_gate = asyncio.Event()
    routes = gated_bare_routes(bare_gate)
    loop = asyncio.get_running_loop()

    async def bare_start():
        return loop.create_task(bare_route(routes, ("start", None)))

    async def bare_finish(tasks):
        bare_gate.set()
        await asyncio.gather(*tasks)

    await bare_finish([await bare_start()])
    bare_gate.clear()
    out["asyncio"] = await resident_per_run(bare_start, bare_finish)

    if peer is not None:
        peer_gate = asyncio.Event()

        async def only(self, ev: PeerStart) -> PeerStop:
            await peer_gate.wait()
            return PeerStop(result=1)
        pwf = type("PeerHeld", (PeerWorkflow,), {"only": peer_step(as_method("PeerHeld", only))})(timeout=None)

        async def peer_start():
            return pwf.run()

        async def peer_finish(handlers):
            peer_gate.set()
            await asyncio.gather(*handlers)

        await peer_finish([await peer_start()])
        peer_gate.clear()
        out["peer"] = await resident_per_run(peer_start, peer_finish)
    return out


CALLS = 2000


def context_calls():
    """(name, body(ctx, i)) of the context calls timed per call; `body` makes one call."""
    kept = object()
    return [
        ("ctx.get", lambda ctx, i: ctx.get("k")),
        ("ctx.set", lambda ctx, i: ctx.set("k", i)),
        ("ctx.send_event", lambda ctx, i: ctx.send_event(Event("noop"))),
        ("ctx.write_event_to_stream", lambda ctx, i: ctx.write_event_to_stream(Event("tick", i=i))),
        ("ctx.session.get", lambda ctx, i: ctx.session.get("o")),
        ("ctx.session.set", lambda ctx, i: ctx.session.set("o", kept)),
    ]


def drovik_calls(coroutine: bool, body) -> Workflow:
    """A run whose step makes CALLS calls of `body` and returns the seconds they took."""
    def loop(ctx):
        ctx.set("k", 1)
        ctx.session.set("o", 1)
        t0 = time.perf_counter()
        for i in range(CALLS):
            body(ctx, i)
        return time.perf_counter() - t0

    if coroutine:
        @step
        async def calls(ctx, ev):
            return StopEvent(result=loop(ctx))
    else:
        @step
        def calls(ctx, ev):
            return StopEvent(result=loop(ctx))

    @step(accepts=["noop"])
    async def sink(ctx, ev):
        return None

    return Workflow("calls", [calls, sink], auto_publish_events=False)


async def dict_calls() -> float:
    """The reference: the same loop over a Python dict (a get and a set per two calls)."""
    d = {"k": 1}
    t0 = time.perf_counter()
    for i in range(CALLS // 2):
        d.get("k")
        d["k"] = i
    return time.perf_counter() - t0


def peer_calls():
    """The peer's awaited context store, a get and a set per two calls."""
    import time as _time

    async def calls(self, ctx: PeerContext, ev: PeerStart) -> PeerStop:
        await ctx.store.set("k", 1)
        t0 = _time.perf_counter()
        for i in range(CALLS // 2):
            await ctx.store.get("k")
            await ctx.store.set("k", i)
        return PeerStop(result=_time.perf_counter() - t0)
    return type("PeerCalls", (PeerWorkflow,), {"calls": peer_step(as_method("PeerCalls", calls))})(timeout=None)


async def context_access(reps: int) -> list[tuple]:
    """Rows (name, {variant: us per call}) for every context call, async def and plain, interleaved."""
    variants = {}
    for name, body in context_calls():
        for coroutine in (True, False):
            variants[(name, coroutine)] = drovik_calls(coroutine, body)
    pwf = peer_calls() if peer is not None else None
    times = {k: [] for k in variants}
    times["dict"], times["peer"] = [], []
    for rep in range(reps + 1):
        for k, wf in variants.items():
            t = await drovik_result(wf)
            if rep:
                times[k].append(t)
        t = await dict_calls()
        if rep:
            times["dict"].append(t)
        if pwf is not None:
            t = await pwf.run()
            if rep:
                times["peer"].append(t)
    per = {k: statistics.median(v) * 1e6 / CALLS for k, v in times.items() if v}
    return per


FRESH_RUNS = 1000


def rss_parts_kib() -> tuple[int, int]:
    """The resident set and its file-backed part, in KiB."""
    parts = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "RssFile:")):
                key, value = line.split(":")
                parts[key] = int(value.split()[0])
    return parts["VmRSS"], parts["RssFile"]


async def fresh_memory_child(kind: str) -> str:
    """In a fresh process: KiB of resident set per run, from before the first run to FRESH_RUNS runs alive, and
    the file-backed part of it; "<total> <file-backed>"."""
    loop = asyncio.get_running_loop()
    if kind == "drovik":
        gate = asyncio.Event()
        wf = gated_workflow(gate)
        gc.collect()
        before = rss_parts_kib()
        handlers = [await wf.run() for _ in range(FRESH_RUNS)]
        await asyncio.sleep(0.05)
        alive = rss_parts_kib()
        gate.set()
        for h in handlers:
            await h.result()
    else:
        gate = asyncio.Event()
        routes = gated_bare_routes(gate)
        gc.collect()
        before = rss_parts_kib()
        tasks = [loop.create_task(bare_route(routes, ("start", None))) for _ in range(FRESH_RUNS)]
        await asyncio.sleep(0.05)
        alive = rss_parts_kib()
        gate.set()
        await asyncio.gather(*tasks)
    return f"{(alive[0] - before[0]) / FRESH_RUNS} {(alive[1] - before[1]) / FRESH_RUNS}"


def fresh_memory(samples: int = 3) -> dict:
    """Medians of KiB per live run in fresh processes, drovik and bare asyncio alternating: {kind: (resident
    set, its file-backed part)}."""
    got = {"drovik": [], "asyncio": []}
    for _ in range(samples):
        for kind in got:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--fresh-memory", kind],
                                 capture_output=True, text=True, check=True)
            got[kind].append(tuple(float(x) for x in out.stdout.split()))
    return {k: (statistics.median(t for t, _ in v), statistics.median(f for _, f in v)) for k, v in got.items()}


async def main(reps: int) -> int:
    print(f"drovik {drovik.__version__ if hasattr(drovik, '__version__') else ''}; peer: "
          f"{'llama-index-workflows ' + peer.__version__ if peer is not None and hasattr(peer, '__version__') else ('llama-index-workflows' if peer else 'not installed')}; "
          f"median of {reps} interleaved repetitions")
    rows = await measure(reps)
    print(f"{'workload':<48} {'unit':<13} {'drovik':>10} {'peer':>10} {'asyncio':>9} {'peer/drovik':>12} "
          f"{'drovik/asyncio':>15}")
    for name, unit, per in rows:
        p = per.get("peer")
        print(f"{name:<48} {unit:<13} {per['drovik']:>8.1f}us " +
              (f"{p:>8.1f}us" if p is not None else f"{'-':>10}") +
              f" {per['asyncio']:>7.1f}us " + (f"{p / per['drovik']:>11.1f}x" if p is not None else f"{'-':>12}") +
              f" {per['drovik'] / per['asyncio']:>14.1f}x")
    mem = await memory()
    for label in ("drovik", "peer", "asyncio"):
        if label in mem:
            per_run, returned = mem[label]
            print(f"memory, 1000 runs alive at once, {label:<8} {per_run:>6.1f} KiB per run; {returned * 100:.0f}% "
                  f"returned after they ended")
    if "asyncio" in mem:
        print(f"memory, drovik above bare asyncio: {mem['drovik'][0] - mem['asyncio'][0]:.1f} KiB per run")
    fresh = fresh_memory()
    own = {k: total - mapped for k, (total, mapped) in fresh.items()}
    print(f"memory, fresh process, {FRESH_RUNS} runs alive: resident set drovik {fresh['drovik'][0]:.1f} KiB per run "
          f"({fresh['drovik'][1]:.1f} of it mapped file pages), bare asyncio {fresh['asyncio'][0]:.1f} KiB "
          f"({fresh['asyncio'][1]:.1f}); allocated by the runs: drovik {own['drovik']:.1f} KiB (goal <= 8), "
          f"bare asyncio {own['asyncio']:.1f} KiB; drovik above bare asyncio: {own['drovik'] - own['asyncio']:.1f} KiB")
    per = await context_access(reps)
    print(f"context access, us per call (median of {reps}; {CALLS} calls in one step, timed inside it): "
          f"a Python dict {per['dict']:.3f} us" + (f", the peer's awaited ctx.store {per['peer']:.2f} us"
                                                     if "peer" in per else ""))
    print(f"{'call':<28} {'async def':>10} {'def':>10} {'async/def':>10} {'peer/async':>11}")
    for name, _ in context_calls():
        a, d = per[(name, True)], per[(name, False)]
        ratio = f"{per['peer'] / a:>10.1f}x" if "peer" in per and name in ("ctx.get", "ctx.set") else f"{'-':>11}"
        print(f"{name:<28} {a:>8.2f}us {d:>8.2f}us {a / d:>9.2f}x {ratio}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--fresh-memory":
        print(asyncio.run(fresh_memory_child(sys.argv[2])))
        sys.exit(0)
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 15)))
