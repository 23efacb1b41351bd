"""An awaited call outlives the Python object it was made on.

Each case builds a wrapper over a Python subclass (memory backend, embedding model, checkpoint store, completion
model, local model, content-store callables), starts one call on the temporary and awaits it; the wrapper has no
other reference, so it is collected while the Python method is still running. The call must finish with its
result. Every case runs in a child interpreter: a use after free ends that process, which the test then reports.
"""

import subprocess
import sys

import pytest

from private_helpers import LOAD_HELPERS

PRELUDE = LOAD_HELPERS + """
import asyncio, gc
from drovik import *


async def later(value):
    await asyncio.sleep(0.02)
    gc.collect()
    await asyncio.sleep(0.02)
    return value


class Backend(MemoryBackend):
    async def put(self, entry): return await later(None)
    async def get(self, id): return await later(None)
    async def delete(self, id): return await later(False)
    async def list(self): return await later([])
    async def len(self): return await later(3)
    async def search_by_bands(self, bands, limit): return await later([])


class Embedder(EmbeddingModel):
    def __init__(self):
        super().__init__(model_id="e", dimensions=64)

    async def embed(self, texts):
        return await later({"embeddings": [[1.0] * 64 for _ in texts], "model": "e", "metadata": {}})


class Store(CheckpointStore):
    items = {}
    async def save(self, checkpoint): self.items[checkpoint.run_id] = await later(checkpoint)
    async def load(self, run_id): return await later(self.items.get(run_id))
    async def list(self): return await later(list(self.items.values()))
    async def delete(self, run_id): self.items.pop(await later(run_id), None)


class Model(CompletionModel):
    async def complete(self, messages, options=None):
        return await later({"model": "m", "metadata": {}, "content": "hi"})


class Streamer(CompletionModel):
    async def stream(self, messages, on_chunk=None, options=None):
        for piece in ("a", "b"):
            yield await later(piece)


async def chunks(stream):
    return [c.get("delta") async for c in stream]


async def gen_stream(handle):
    async def pieces():
        for piece in (b"one", b"two"):
            yield await later(piece)
    return pieces()


async def drained(iterator):
    return [c async for c in await iterator]


class PassOn(Middleware):
    async def apply(self, model, messages, options=None):
        await later(None)
        return await model.complete(messages, options)


class Local(LocalModel):
    def load(self): pass
    def unload(self): pass


async def put(body, hint): return await later(ContentHandle("c1", ContentKind.Other))
async def resolve(handle): return await later({"type": "url", "url": "u"})
async def fetch(handle): return await later(b"payload")


async def on_manager(call):
    manager = ModelManager()
    await manager.register("m", Local(), 1)
    pending = call(manager)
    del manager
    return await pending

MSGS = [ChatMessage(role="user", content="x")]
CP = WorkflowCheckpoint("w", run_id="3f1c8a52-8b8e-4c2e-9d5e-0a1b2c3d4e5f", timestamp="2025-03-01T10:00:00Z")
"""

CASES = {
    "memory count": ("Memory.local(Backend()).count()", "3"),
    "memory add": ("Memory.local(Backend()).add('a', 'text')", "'a'"),
    "memory add_many": ("Memory.local(Backend()).add_many([{'id': 'a', 'text': 't'}])", "['a']"),
    "memory get": ("Memory.local(Backend()).get('a')", "None"),
    "memory delete": ("Memory.local(Backend()).delete('a')", "False"),
    "memory search_local": ("Memory.local(Backend()).search_local('q')", "[]"),
    "memory over a retrying backend": ("Memory.local(RetryMemoryBackend(Backend())).count()", "3"),
    "memory with a Python embedder": ("Memory(Embedder(), InMemoryBackend()).add('a', 'text')", "'a'"),
    "checkpoint store": ("helpers.checkpoint_store_round_trip(Store(), CP)", None),
    "completion model with retry": ("Model().with_retry(RetryConfig()).complete(MSGS)", None),
    "completion model with cache": ("Model().with_cache().complete(MSGS)", None),
    "middleware over a completion model": ("MiddlewareStack().layer(PassOn()).apply(Model()).complete(MSGS)", None),
    "retrying wrapper over a completion model": ("RetryCompletionModel(Model(), RetryConfig()).complete(MSGS)", None),
    "completion model stream": ("chunks(Streamer().with_retry().stream(MSGS))", "['a', 'b']"),
    "local model in a manager": ("on_manager(lambda m: m.load('m'))", "()"),
    "manager status": ("on_manager(lambda m: m.status())", None),
    "content-store callables": ("ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch).put(b'x')", None),
    "content-store fetch": ("ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch)"
                            ".fetch_bytes(ContentHandle('c1', ContentKind.Other))", "b'payload'"),
    "content-store stream": ("drained(ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch, "
                             "fetch_stream=gen_stream).fetch_stream(ContentHandle('c1', ContentKind.Other)))",
                             "[b'one', b'two']"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_call_outlives_its_object(name, tmp_path):
    expr, expected = CASES[name]
    script = PRELUDE + f"""
async def main():
    result = await {expr}
    print("result:", repr(result))

asyncio.run(main())
"""
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"{name}: child ended with {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"
    lines = [line for line in proc.stdout.splitlines() if line.startswith("result:")]
    assert lines, proc.stdout
    if expected is not None:
        assert lines[-1] == f"result: {expected}"
