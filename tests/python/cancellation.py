"""Cancellation fixtures shared by several test files: calls queued behind a running one on an engine that computes
one call at a time, and a read of a stream cancelled while it waits."""

import asyncio
import os


def pool_threads():
    """The threads of the run time's blocking pool (by their name)."""
    n = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                n += f.read().strip() == "drovik-pool"
        except OSError:  # ended while listed
            continue
    return n


async def cancel_queued_calls(model, long_batch, short_batch, calls=40):
    """Starts a long call, then `calls` short ones, cancels the short ones while the long one runs, and awaits the
    long one and a last short one; answers how many threads the process gained meanwhile (a cancelled call that
    still waits for its turn on a thread of the blocking pool shows as one)."""
    await model.embed(short_batch)  # the engine is loaded and the pool has its thread
    before = pool_threads()
    first = asyncio.ensure_future(model.embed(long_batch))
    await asyncio.sleep(0)
    queued = [asyncio.ensure_future(model.embed(short_batch)) for _ in range(calls)]
    await asyncio.sleep(0)
    for q in queued:
        q.cancel()
    grown = pool_threads() - before
    await first
    for q in queued:
        try:
            await q
        except asyncio.CancelledError:
            pass
    await model.embed(short_batch)
    return grown


async def cancel_a_pending_read(it):
    """Starts the next read of `it` and cancels it while it waits."""
    pending = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0)
    pending.cancel()
    try:
        await pending
    except asyncio.CancelledError:
        return
    raise AssertionError("the read was not cancelled")
