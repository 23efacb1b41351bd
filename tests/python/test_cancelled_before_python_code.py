"""A call cancelled at once, before the caller does anything else, calls none of the Python code behind it: the
model manager's model methods (plain and `async def`), a Python-coded memory backend (also under the retrying
backend), a Python-coded embedding model, a Python-coded completion model under a wrapper and a content store of Python
callables. What the caller sees next (is_loaded, count) stays so. A race, so each
case runs many times."""
import asyncio
import sys

import pytest

from drovik import (ChatMessage, CompletionModel, EmbeddingModel, InMemoryBackend, Memory, MemoryBackend, ModelManager,
                    RetryCompletionModel, RetryConfig, RetryMemoryBackend, ContentHandle, ContentKind, ContentStore)

ROUNDS = 150


CALLS = []  # one item per call of the Python code under test


class PlainModel:
    def load(self):
        CALLS.append("load")

    def unload(self):
        CALLS.append("unload")


class AsyncModel:
    async def load(self):
        CALLS.append("load")

    async def unload(self):
        CALLS.append("unload")


class DictBackend(MemoryBackend):
    def __init__(self):
        self.d = {}

    async def put(self, entry):
        CALLS.append("put")
        self.d[entry["id"]] = entry

    async def get(self, id):
        return self.d.get(id)

    async def delete(self, id):
        CALLS.append("delete")
        return self.d.pop(id, None) is not None

    async def list(self):
        return list(self.d.values())

    async def len(self):
        return len(self.d)

    async def search_by_bands(self, bands, limit):
        return []


class Model(EmbeddingModel):
    async def embed(self, texts):
        CALLS.append("embed")
        return {"embeddings": [[1.0] * 64 for _ in texts], "model": "m", "usage": None, "metadata": None}


class Chat(CompletionModel):
    async def complete(self, messages, options=None):
        CALLS.append("complete")
        return {"content": "x", "model": "m"}


async def cancel_at_once(call):
    task = asyncio.ensure_future(call)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.fixture(autouse=True)
def no_switch_between_a_call_and_its_cancel():
    # Between making a call and cancelling it the test runs no code that lets go of the interpreter lock; with a
    # long switch interval no other thread takes it meanwhile either (a thread of the run time that did could
    # start the call's Python code first: the call would then have begun before its cancellation). The loop's waits
    # still let the lock go.
    was = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    yield
    sys.setswitchinterval(was)


async def manager_case(model_cls, op):
    mgr = ModelManager()
    model = model_cls()
    await mgr.register("m", model, 1)
    if op == "unload":
        await mgr.load("m")
    before = await mgr.is_loaded("m")
    CALLS.clear()
    await cancel_at_once(getattr(mgr, op)("m"))
    seen = await mgr.is_loaded("m")
    await asyncio.sleep(0.002)
    return list(CALLS), (before, seen, await mgr.is_loaded("m"))


async def memory_case(make, op):
    memory = make()
    await memory.add("kept", "kept text")
    CALLS.clear()
    call = memory.add("new", "new text") if op == "add" else memory.delete("kept")
    await cancel_at_once(call)
    seen = await memory.count()
    await asyncio.sleep(0.002)
    return list(CALLS), (1, seen, await memory.count())


async def completion_case():
    model = RetryCompletionModel(Chat(), RetryConfig(max_retries=0))
    CALLS.clear()
    await cancel_at_once(model.complete([ChatMessage.user("x")]))
    await asyncio.sleep(0.002)
    return list(CALLS), (None, None, None)


async def content_store_case():
    async def put(body, hint):
        CALLS.append("put")
        return ContentHandle("c1", ContentKind.Other)

    async def never(*args):
        raise AssertionError("not called")

    store = ContentStore.custom(put=put, resolve=never, fetch_bytes=never)
    CALLS.clear()
    await cancel_at_once(store.put(b"bytes"))
    await asyncio.sleep(0.002)
    return list(CALLS), (None, None, None)


QUICK = RetryConfig(max_retries=3, initial_delay_ms=0, max_delay_ms=0)
CASES = {
    "manager-plain-load": lambda: manager_case(PlainModel, "load"),
    "manager-plain-unload": lambda: manager_case(PlainModel, "unload"),
    "manager-async-load": lambda: manager_case(AsyncModel, "load"),
    "manager-async-unload": lambda: manager_case(AsyncModel, "unload"),
    "backend-add": lambda: memory_case(lambda: Memory.local(DictBackend()), "add"),
    "backend-delete": lambda: memory_case(lambda: Memory.local(DictBackend()), "delete"),
    "retry-backend-add": lambda: memory_case(lambda: Memory.local(RetryMemoryBackend(DictBackend(), QUICK)),
                                             "add"),
    "embedding-add": lambda: memory_case(lambda: Memory(Model(), InMemoryBackend()), "add"),
    "wrapped-completion": completion_case,
    "content-store-put": content_store_case,
}


@pytest.mark.parametrize("case", CASES)
async def test_a_call_cancelled_at_once_runs_no_python_code(case):
    for _ in range(ROUNDS):
        calls, (before, seen, later) = await CASES[case]()
        assert calls == []
        assert before == seen == later
