"""Values between Python and the engine against orjson, measured in the same run.

Run: python bench/json_bench.py  (after installing the module; orjson comes from bench/requirements.txt).
Payload: 10,000 scalars (ints, floats, short strings, booleans, nulls) in 2,000 records. Each line prints the
time per operation of both and the ratio orjson time / drovik time (above 1: drovik is faster):
  - StateValue: StateValue.json(v).as_json()          against orjson.loads(orjson.dumps(v))
  - Event payload: Event("t", payload=v).payload read back against orjson.loads(orjson.dumps(v))
  - engine value -> JSON text (the engine's writer)    against orjson.dumps(v)
  - JSON text -> engine value (the engine's reader)    against orjson.loads(text)
  - the two halves of a round trip: engine value -> Python against orjson.loads, Python -> engine value
    against orjson.dumps
  - JSON text -> Python through the engine             against orjson.loads(text)

Then the same for a payload of records as applications hold them (832 records of ten scalars each: an integer id
and count, a float, a bool, a null, four short ASCII strings and a title with non-ASCII text, about 170 KiB as
JSON):
  - Python -> JSON text (engine value, then its text, as bytes)   against orjson.dumps(v)
  - JSON text -> Python (the text as bytes)                        against orjson.loads(text)
  - StateValue round trip                                         against orjson.loads(orjson.dumps(v))
and on the public paths a snapshot of Python state takes: an `async def` step stores the records with ctx.set (a list or dict of plain data is
kept as its text), the paused run's handler.snapshot() writes the run as JSON text; Workflow.resume reads such a text (WorkflowSnapshot.from_json, the same reader) and a step
reads the records back with ctx.get. Each part is timed against orjson in the same run (ctx.set and ctx.get inside
the step, interleaved with orjson there; the paused run's snapshot() as a program awaits it, also for a run whose
step is a plain def; to_json of the snapshot read back, whose state is then held as read), and the sums are the two
directions:
  - Python -> JSON text as a snapshot takes it: ctx.set + snapshot()   against orjson.dumps(v)
  - JSON text -> Python as a resume takes it: from_json + ctx.get   against orjson.loads(text)
  - the first of these against orjson making the same text: keys in ascending order (OPT_SORT_KEYS), as a str
  - the first of these by the least time of each part's rounds, against orjson.dumps and the same text
Each of these checks first that both give the same text or value.

Last, a checkpoint of the records: a WorkflowCheckpoint made of them and saved to a FileCheckpointStore, against
orjson.dumps of the same state stored by Python's sqlite3 in one transaction, in a file set up as the store sets up
its own (rollback journal, full sync, exclusive lock); both files on a memory file system where there is one
(/dev/shm), so that the disk's flush does not hide the work. Each is checked to read back as the records. The
WorkflowCheckpoint alone (the records made into the engine's value) is timed against orjson.dumps as well.
"""
import asyncio
import os
import random
import sqlite3
import statistics
import string
import sys
import tempfile
import time

import orjson

import drovik

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))

from private_helpers import helpers  # noqa: E402


def payload():
    rnd = random.Random(11)

    def word():
        return "".join(rnd.choice(string.ascii_letters) for _ in range(rnd.randint(4, 12)))

    rows = []
    for i in range(2_000):
        rows.append({"id": i * 7919, "name": word(), "score": rnd.uniform(-1e3, 1e3), "ok": i % 3 == 0,
                     "note": None if i % 5 else word()})
    return {"rows": rows}


TITLES = ("\u00dcn\u00efc\u00f6d\u00e9 abcdef \u4e2d\u6587 \U0001f389", "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u6771\u4eac \u2728",
          "na\u00efve caf\u00e9 r\u00e9sum\u00e9 \u65e5\u672c\u8a9e", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \U0001f680 ok")


def records():
    rnd = random.Random(11)

    def word():
        return "".join(rnd.choice(string.ascii_letters) for _ in range(rnd.randint(8, 16)))

    return {"rows": [{"id": i * 7919, "count": rnd.randrange(1000), "score": rnd.uniform(-1e3, 1e3),
                      "ok": i % 3 == 0, "note": None, "name": word(), "kind": word(), "tag": word(),
                      "owner": word(), "title": f"{rnd.choice(TITLES)} {i}"} for i in range(832)]}


def timed(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


# The least time of each part's rounds (drovik, orjson), by its name: on a busy machine the medians vary from run to
# run, the least times much less.
LEAST = {}


def compare(name, ours, theirs, number=20, rounds=15):
    mine, ref = [], []
    for _ in range(rounds):  # interleaved
        mine.append(timed(ours, number))
        ref.append(timed(theirs, number))
    m, r = statistics.median(mine), statistics.median(ref)
    LEAST[name] = (min(mine), min(ref))
    print(f"{name:<34} {m * 1e6:>10.1f}us {r * 1e6:>10.1f}us {r / m:>7.2f}x")
    return m, r


async def compare_async(name, ours, theirs, number=20, rounds=15):
    """compare() for an awaitable `ours`."""
    mine, ref = [], []
    for _ in range(rounds):  # interleaved
        start = time.perf_counter()
        for _ in range(number):
            await ours()
        mine.append((time.perf_counter() - start) / number)
        ref.append(timed(theirs, number))
    m, r = statistics.median(mine), statistics.median(ref)
    LEAST[name] = (min(mine), min(ref))
    print(f"{name:<34} {m * 1e6:>10.1f}us {r * 1e6:>10.1f}us {r / m:>7.2f}x")
    return m, r


def total(name, parts):
    m, r = sum(p[0] for p in parts), statistics.mean(p[1] for p in parts)
    print(f"{name:<34} {m * 1e6:>10.1f}us {r * 1e6:>10.1f}us {r / m:>7.2f}x")


async def paused_run(fill, plain):
    """A run whose first step calls `fill(ctx)`, paused once that step is done: (handler, end), where `end()`
    ends the run. With `plain`, the step is a def (its run does its work on the run time's threads), else an
    async def (its run's work stays on the caller's loop)."""
    from drovik import Event, StopEvent, Workflow, step
    loop = asyncio.get_running_loop()
    started, gate = asyncio.Event(), asyncio.Event()
    if plain:
        def first(ctx, ev):
            fill(ctx)
            loop.call_soon_threadsafe(started.set)  # a plain step runs on a worker thread
            return Event("next")
    else:
        async def first(ctx, ev):
            fill(ctx)
            started.set()
            return Event("next")

    @step(accepts=["next"])
    async def finish(ctx, ev):
        await gate.wait()
        return StopEvent(result=None)

    handler = await Workflow("bench", [step(first), finish]).run()
    await started.wait()
    await handler.pause()

    async def end():
        await handler.abort()
        gate.set()
        try:
            await handler.result()
        except RuntimeError:
            pass
    return handler, end


async def public_paths(r, rtext):
    """The parts of a snapshot's and a resume's work on `r`, each (drovik, orjson) in seconds."""
    from drovik import WorkflowSnapshot
    timed_parts = {}

    def fill(ctx):
        ctx.set("records", r)
        assert ctx.get("records") == r
        timed_parts["set"] = compare("  state write (ctx.set)", lambda: ctx.set("records", r),
                                     lambda: orjson.dumps(r))
        timed_parts["get"] = compare("  state read (ctx.get)", lambda: ctx.get("records"),
                                     lambda: orjson.loads(rtext))

    handler, end = await paused_run(fill, plain=False)
    text = await handler.snapshot()
    assert orjson.loads(text)["context_state"]["records"]["Json"] == r
    timed_parts["snapshot"] = await compare_async("  snapshot of the run (snapshot())", handler.snapshot,
                                                  lambda: orjson.dumps(r))
    await end()
    handler, end = await paused_run(lambda ctx: ctx.set("records", r), plain=True)
    assert orjson.loads(await handler.snapshot())["context_state"]["records"]["Json"] == r
    await compare_async("  snapshot(), run of a def step", handler.snapshot, lambda: orjson.dumps(r))
    await end()
    snap = WorkflowSnapshot.from_json(text)
    assert snap.context_state()["records"].as_json() == r
    assert orjson.loads(snap.to_json())["context_state"]["records"]["Json"] == r
    timed_parts["write"] = compare("  read snapshot's writer (to_json)", snap.to_json, lambda: orjson.dumps(r))
    timed_parts["read"] = compare("  snapshot reader (from_json)", lambda: WorkflowSnapshot.from_json(text),
                                  lambda: orjson.loads(rtext))
    return timed_parts


async def checkpoint_save(r):
    """A checkpoint of `r` made and saved (drovik) against orjson and sqlite3 storing the same state."""
    rid = "00000000-0000-4000-8000-000000000001"
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        store = drovik.FileCheckpointStore(os.path.join(d, "store.db"))
        db = sqlite3.connect(os.path.join(d, "orjson.db"), isolation_level=None)
        for pragma in ("journal_mode=DELETE", "synchronous=FULL", "locking_mode=EXCLUSIVE"):
            db.execute("PRAGMA " + pragma)
        db.execute("CREATE TABLE checkpoints (key BLOB PRIMARY KEY, value BLOB NOT NULL)")
        key = bytes.fromhex(rid.replace("-", ""))

        async def ours():
            await store.save(drovik.WorkflowCheckpoint("wf", run_id=rid, state={"records": r}))

        def theirs():
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT OR REPLACE INTO checkpoints (key, value) VALUES (?, ?)",
                       (key, orjson.dumps({"records": r})))
            db.execute("COMMIT")

        await ours()
        theirs()
        assert (await store.load(rid)).state == {"records": r}
        assert orjson.loads(db.execute("SELECT value FROM checkpoints").fetchone()[0]) == {"records": r}
        compare("  of which the WorkflowCheckpoint", lambda: drovik.WorkflowCheckpoint("wf", run_id=rid, state={"records": r}),
                lambda: orjson.dumps({"records": r}))
        await compare_async("checkpoint save (file store)", ours, theirs, number=10)
        db.close()


def main():
    h = helpers()
    v = payload()
    text = orjson.dumps(v)
    print(f"payload: 10,000 scalars, {len(text) / 1024:.0f} KiB as JSON")
    print(f"{'operation':<34} {'drovik':>12} {'orjson':>12} {'ratio':>8}")
    assert drovik.StateValue.json(v).as_json() == v
    compare("StateValue round trip", lambda: drovik.StateValue.json(v).as_json(),
            lambda: orjson.loads(orjson.dumps(v)))
    ev = drovik.Event("bench.payload", payload=v)
    assert ev.payload == v
    compare("Event payload round trip", lambda: drovik.Event("bench.payload", payload=v).payload,
            lambda: orjson.loads(orjson.dumps(v)))
    held = h.held_json(v)
    assert orjson.loads(held.dump()) == v
    compare("engine value -> JSON text", held.dump, lambda: orjson.dumps(v))
    compare("engine value -> Python", held.to_py, lambda: orjson.loads(text))
    compare("Python -> engine value", lambda: h.held_json(v), lambda: orjson.dumps(v))
    compare("JSON text -> engine value", lambda: h.held_json_parse(text), lambda: orjson.loads(text))
    stext = text.decode()
    assert h.from_json(stext) == v
    compare("JSON text -> Python via engine", lambda: h.from_json(stext), lambda: orjson.loads(text))

    r = records()
    rtext = orjson.dumps(r)
    print(f"\nrecords: {len(r['rows'])} of 10 scalars with non-ASCII titles, {len(rtext) / 1024:.0f} KiB as JSON")
    print(f"{'operation':<34} {'drovik':>12} {'orjson':>12} {'ratio':>8}")
    assert h.dump_json(r) == orjson.dumps(r, option=orjson.OPT_SORT_KEYS)  # the engine keeps its keys sorted
    compare("Python -> JSON text", lambda: h.dump_json(r), lambda: orjson.dumps(r))
    assert h.load_json(rtext) == r
    compare("JSON text -> Python", lambda: h.load_json(rtext), lambda: orjson.loads(rtext))
    assert drovik.StateValue.json(r).as_json() == r
    compare("StateValue round trip", lambda: drovik.StateValue.json(r).as_json(),
            lambda: orjson.loads(orjson.dumps(r)))
    print("public paths of a snapshot and a resume (the snapshot text holds the records and a few hundred bytes more):")
    parts = asyncio.run(public_paths(r, rtext))
    total("Python -> JSON text (snapshot)", [parts["set"], parts["snapshot"]])
    total("JSON text -> Python (resume)", [parts["read"], parts["get"]])
    # The snapshot's text is a str with its keys in ascending order (the engine's value keeps them so); orjson
    # gives that same text with OPT_SORT_KEYS and a decode of its bytes.
    assert orjson.dumps(r, option=orjson.OPT_SORT_KEYS).decode() == h.dump_json(r).decode()
    same = [timed(lambda: orjson.dumps(r, option=orjson.OPT_SORT_KEYS).decode(), 20) for _ in range(15)]
    ref = statistics.median(same)
    m = parts["set"][0] + parts["snapshot"][0]
    print(f"{'Python -> JSON text (same text)':<34} {m * 1e6:>10.1f}us {ref * 1e6:>10.1f}us {ref / m:>7.2f}x")
    # The same two lines by the least time of the rounds of each part.
    least = LEAST["  state write (ctx.set)"][0] + LEAST["  snapshot of the run (snapshot())"][0]
    plain = min(LEAST["  state write (ctx.set)"][1], LEAST["  snapshot of the run (snapshot())"][1])
    print(f"{'  least times: vs orjson.dumps':<34} {least * 1e6:>10.1f}us {plain * 1e6:>10.1f}us {plain / least:>7.2f}x")
    print(f"{'  least times: vs the same text':<34} {least * 1e6:>10.1f}us {min(same) * 1e6:>10.1f}us "
          f"{min(same) / least:>7.2f}x")
    print("a checkpoint of the records: WorkflowCheckpoint + FileCheckpointStore.save against orjson.dumps + sqlite3:")
    asyncio.run(checkpoint_save(r))
    print(f"{'  least times':<34} {LEAST['checkpoint save (file store)'][0] * 1e6:>10.1f}us "
          f"{LEAST['checkpoint save (file store)'][1] * 1e6:>10.1f}us "
          f"{LEAST['checkpoint save (file store)'][1] / LEAST['checkpoint save (file store)'][0]:>7.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
