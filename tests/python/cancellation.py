"""Cancellation fixtures shared by several test files: a call cancelled after some turns of the loop, calls queued
behind a running one on an engine that computes one call at a time, a read of a stream cancelled while it waits, and
a stream cancelled while its callback holds a chunk."""

import asyncio
import gc
import os
import threading
import weakref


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


async def cancel_after_turns(awaitable, turns):
    """Runs `awaitable` as a task, lets the loop turn `turns` times and cancels it; awaits its end (a task that
    finished first ends as it did)."""
    task = asyncio.ensure_future(awaitable)
    for _ in range(turns):
        await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass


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


async def cancel_during_the_first_chunk(start):
    """Starts `start(on_chunk)` (an awaitable that hands a stream's chunks to `on_chunk`), cancels it while the
    callback holds the first chunk, lets the callback return, and waits until the stream has let go of the callback;
    answers the chunks the callback was given. A cancelled stream whose later chunks had arrived meanwhile went on
    handing them over."""
    given, entered, release = [], threading.Event(), threading.Event()

    def on_chunk(chunk):
        given.append(chunk)
        if len(given) == 1:
            entered.set()
            release.wait(10)

    held = weakref.ref(on_chunk)
    task = asyncio.ensure_future(start(on_chunk))
    del on_chunk
    await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
    task.cancel()
    release.set()
    try:
        await task
    except asyncio.CancelledError:
        pass
    for _ in range(1000):  # bounded: the stream ends and lets go of the callback
        gc.collect()
        if held() is None:
            break
        await asyncio.sleep(0.01)
    return given


def release_fifo_readers(fifo):
    """Lets every read still waiting for a writer of the named pipe `fifo` go (cancelled reads whose jobs were
    already running on the blocking pool), and keeps later ones from starting: the pipe's name is removed first,
    then a writer comes and goes through a second name until no reader holds the pipe open."""
    spare = fifo.with_name(fifo.name + ".spare")
    os.link(fifo, spare)
    os.unlink(fifo)
    for _ in range(10000):
        try:
            os.close(os.open(spare, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:  # no reader has it open
            break
    os.unlink(spare)


async def cancel_reads_of_a_fifo(start, fifo, count=64):
    """Starts `count` calls of `start()` that wait for a writer of the named pipe `fifo` and cancels them; checks
    that the module still serves other calls (cancelled reads held a worker of the run time each, and enough of
    them stopped every other operation), then lets the reads still waiting go (release_fifo_readers)."""
    from drovik import ContentStore

    waiting = [asyncio.ensure_future(start()) for _ in range(count)]
    await asyncio.sleep(0)
    for w in waiting:
        w.cancel()
    other = ContentStore.in_memory()
    assert await asyncio.wait_for(other.fetch_bytes(await other.put(b"abc")), 30) == b"abc"
    release_fifo_readers(fifo)
