"""Loading a paused run from a checkpoint store and running it on, on drovik next to `llama-index-workflows`.

Run: python bench/checkpoint_load_bench.py [repetitions]  (in the bench environment, where the peer library is
installed; without it only drovik's times are printed). One process, one event loop; at 10 and at 1,000 context
entries (small nested values) each variant is timed `repetitions` times, interleaved, and the medians are printed
with their ratio peer/drovik (above 1: drovik is faster).

  drovik  a run sets the entries, is paused with its next event queued, captured as a snapshot and stored as a
          WorkflowCheckpoint in a FileCheckpointStore (SQLite). Timed: store.load(run_id), Workflow.resume of the
          stored snapshot text, and the run's result (the queued event's step reads one entry and stops).
  peer    a run sets the same entries in its context store; the context's dict form (Context.to_dict) is stored
          as JSON in an SQLite table of the same layout. Timed: SELECT, json.loads, Context.from_dict, and a run
          of the workflow on that context to its result (its step reads one entry and stops).
"""
import asyncio
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid

from drovik import Event, FileCheckpointStore, StopEvent, Workflow, WorkflowCheckpoint, WorkflowSnapshot, step

try:
    from workflows import Context as PeerContext
    from workflows import Workflow as PeerWorkflow
    from workflows import step as peer_step
    from workflows.events import StartEvent as PeerStart
    from workflows.events import StopEvent as PeerStop
except ImportError:  # the peer lives in the bench environment only
    PeerWorkflow = None

SIZES = (10, 1000)


def entries(n):
    return {f"key{i:05d}": {"name": f"entry {i}", "score": i / 7, "tags": ["a", "b", str(i)], "ok": i % 2 == 0}
            for i in range(n)}


# ---- drovik ---------------------------------------------------------------------------------------------------

def drovik_steps(values, started, gate):
    @step
    async def fill(ctx, ev):
        for k, v in values.items():
            ctx.set(k, v)
        started.set()
        await gate.wait()
        return Event("next")

    @step(accepts=["next"])
    async def finish(ctx, ev):
        return StopEvent(result=ctx.get("key00000")["name"])

    return [fill, finish]


async def drovik_stored(values, store):
    """Runs until the `next` event is queued, captures the paused run and stores it; the run id."""
    started, gate = asyncio.Event(), asyncio.Event()
    steps = drovik_steps(values, started, gate)
    handler = await Workflow("bench", steps).run()
    await started.wait()
    await handler.pause()
    gate.set()
    for _ in range(1000):
        text = await handler.snapshot()
        snap = WorkflowSnapshot.from_json(text)
        if any(p["event_type"] == "next" for p in snap.pending_events()):
            break
        await asyncio.sleep(0.001)
    else:
        raise SystemExit("the paused run never queued its next event")
    await handler.abort()
    try:
        await handler.result()
    except RuntimeError:
        pass
    await store.save(WorkflowCheckpoint(snap.workflow_name, run_id=snap.run_id, metadata={"snapshot": text}))
    return snap.run_id, steps


async def drovik_load(store, run_id, steps):
    checkpoint = await store.load(run_id)
    handler = await Workflow.resume(checkpoint.metadata["snapshot"], steps)
    return (await handler.result()).result


# ---- the peer -------------------------------------------------------------------------------------------------

def peer_workflow(values):
    async def go(self, ctx: PeerContext, ev: PeerStart) -> PeerStop:
        if getattr(ev, "fill", False):
            for k, v in values.items():
                await ctx.store.set(k, v)
            return PeerStop(result=None)
        return PeerStop(result=(await ctx.store.get("key00000"))["name"])

    go.__qualname__ = "PeerLoad.go"
    return type("PeerLoad", (PeerWorkflow,), {"go": peer_step(go)})(timeout=None)


async def peer_stored(values, db):
    wf = peer_workflow(values)
    handler = wf.run(fill=True)
    await handler
    key = uuid.uuid4().bytes
    text = json.dumps(handler.ctx.to_dict())
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT OR REPLACE INTO checkpoints (key, value) VALUES (?, ?)", (key, text.encode()))
    db.execute("COMMIT")
    return key, wf


async def peer_load(db, key, wf):
    (value,), = db.execute("SELECT value FROM checkpoints WHERE key = ?", (key,)).fetchall()
    ctx = PeerContext.from_dict(wf, json.loads(value))
    return await wf.run(ctx=ctx)


# ---- measuring ------------------------------------------------------------------------------------------------

async def timed(fn):
    t0 = time.perf_counter()
    got = await fn()
    return time.perf_counter() - t0, got


async def main(reps: int) -> int:
    print(f"peer: {'llama-index-workflows' if PeerWorkflow is not None else 'not installed'}; "
          f"median of {reps} interleaved repetitions")
    print(f"{'context entries':>16} {'drovik':>10} {'peer':>10} {'peer/drovik':>12}")
    with tempfile.TemporaryDirectory() as tmp:
        store = FileCheckpointStore(os.path.join(tmp, "drovik.db"))
        db = sqlite3.connect(os.path.join(tmp, "peer.db"), isolation_level=None)
        db.execute("CREATE TABLE checkpoints (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID")
        for n in SIZES:
            values = entries(n)
            run_id, steps = await drovik_stored(values, store)
            variants = {"drovik": lambda: drovik_load(store, run_id, steps)}
            if PeerWorkflow is not None:
                key, wf = await peer_stored(values, db)
                variants["peer"] = lambda: peer_load(db, key, wf)
            for label, fn in variants.items():  # warm-up, and a check that every variant does the work
                _, got = await timed(fn)
                if got != "entry 0":
                    raise SystemExit(f"{label} at {n} entries: got {got!r}")
            times = {label: [] for label in variants}
            for _ in range(reps):
                for label, fn in variants.items():
                    times[label].append((await timed(fn))[0])
            med = {label: statistics.median(t) * 1e6 for label, t in times.items()}
            p = med.get("peer")
            print(f"{n:>16} {med['drovik']:>8.0f}us " + (f"{p:>8.0f}us {p / med['drovik']:>11.2f}x" if p else
                                                          f"{'-':>10} {'-':>12}"))
        db.close()
        del store
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 30)))
