"""Snapshot forms and checkpoint storage against Python's own json and sqlite3 doing the same work.

Run: python bench/snapshot_bench.py [state_entries]  (after building the module). A run sets a large state map
(default 2000 entries of nested values) and is captured while paused. Then, per operation, the best of several
repeats in operations per second, for drovik and for the Python baseline, and their ratio (drovik ops/s divided by
baseline ops/s; above 1 means drovik is faster):

  snapshot JSON round trip       WorkflowSnapshot.from_json(text).to_json()  vs  json.dumps(json.loads(text))
  snapshot MessagePack round trip WorkflowSnapshot.from_msgpack(b).to_msgpack() vs the same json round trip
                                 (the standard library has no MessagePack codec)
  checkpoint save + load         FileCheckpointStore.save / .load of one checkpoint holding the state map
                                 vs  json.dumps + INSERT OR REPLACE + COMMIT, SELECT + json.loads with sqlite3
"""
import asyncio
import json
import os
import random
import sqlite3
import string
import sys
import tempfile
import time
import timeit
import uuid

from drovik import Event, FileCheckpointStore, StopEvent, Workflow, WorkflowCheckpoint, WorkflowSnapshot, step


def state_values(n):
    rnd = random.Random(11)

    def word(k=8):
        return "".join(rnd.choice(string.ascii_letters) for _ in range(k))

    return {f"key{i:05d}": {"name": word(16), "score": rnd.random(), "count": rnd.randrange(1 << 40),
                            "tags": [word(4) for _ in range(4)], "ok": i % 2 == 0}
            for i in range(n)}


async def paused_snapshot_text(values):
    started, gate = asyncio.Event(), asyncio.Event()

    @step
    async def fill(ctx, ev):
        for k, v in values.items():
            ctx.set(k, v)
        started.set()
        await gate.wait()
        return Event("next")

    @step(accepts=["next"])
    def done(ctx, ev):
        return StopEvent(result=None)

    handler = await Workflow("bench", [fill, done]).run()
    await started.wait()
    await handler.pause()
    gate.set()
    text = await handler.snapshot()
    await handler.abort()
    try:
        await handler.result()
    except RuntimeError:
        pass
    return text


def best_rate(fn, number, repeat=5):
    return number / min(timeit.repeat(fn, number=number, repeat=repeat))


async def best_rate_async(fn, number, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            await fn()
        best = min(best, time.perf_counter() - t0)
    return number / best


def row(name, ours, theirs):
    print(f"{name:<34} {ours:>12.1f} {theirs:>12.1f} {ours / theirs:>7.2f}")


async def main(n):
    values = state_values(n)
    text = await paused_snapshot_text(values)
    snap = WorkflowSnapshot.from_json(text)
    assert len(snap.context_state()) == n
    packed = snap.to_msgpack()
    print(f"state entries: {n}; snapshot JSON {len(text)} bytes, MessagePack {len(packed)} bytes")
    print(f"{'operation':<34} {'drovik/s':>12} {'python/s':>12} {'ratio':>7}")

    number = max(1, 2000 // n)
    py_json = best_rate(lambda: json.dumps(json.loads(text), separators=(",", ":")), number)
    row("snapshot JSON round trip", best_rate(lambda: WorkflowSnapshot.from_json(text).to_json(), number), py_json)
    row("snapshot MessagePack round trip",
        best_rate(lambda: WorkflowSnapshot.from_msgpack(packed).to_msgpack(), number), py_json)

    with tempfile.TemporaryDirectory() as tmp:
        store = FileCheckpointStore(os.path.join(tmp, "drovik.db"))
        checkpoint = WorkflowCheckpoint("bench", state=values)
        run_id = checkpoint.run_id

        async def ours():
            await store.save(checkpoint)
            await store.load(run_id)

        db = sqlite3.connect(os.path.join(tmp, "python.db"), isolation_level=None)
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE checkpoints (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID")
        key = uuid.UUID(run_id).bytes
        record = {"workflow_name": "bench", "run_id": run_id, "timestamp": checkpoint.timestamp, "state": values,
                  "pending_events": [], "metadata": {}}

        def theirs():
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT OR REPLACE INTO checkpoints (key, value) VALUES (?, ?)",
                       (key, json.dumps(record).encode()))
            db.execute("COMMIT")
            (value,), = db.execute("SELECT value FROM checkpoints WHERE key = ?", (key,)).fetchall()
            json.loads(value)

        number = max(1, 200 // max(1, n // 100))
        row("checkpoint save + load (SQLite)", await best_rate_async(ours, number), best_rate(theirs, number))
        db.close()
        del store
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)))
