"""Memory store: search latency and recall@10 against exact brute-force cosine search (NumPy) over the same
vectors, search_local latency, and put throughput per backend.

Run: python bench/memory_bench.py [sizes...]  (after installing the module and requirements-bench.txt; the
default sizes are 10000 and 100000). Vectors are 64-wide, drawn around 200 random centres, so that near neighbours
exist; queries are noisy copies of stored vectors. Every figure of a size is measured in the same run:

  search          Memory.search (band lookup, scoring cascade), mean latency and recall@10 against NumPy's exact top 10
  exact cosine    NumPy brute-force cosine top 10 over the same matrix, mean latency (the reference)
  search_local    Memory.search_local (text SimHash over every entry), mean latency
  ratio           drovik latency / NumPy latency

Put throughput (entries per second) is measured on 2000 puts for the in-memory, JSON-lines and Python-coded
backends, for Valkey when redis-server is installed (a server on a free loopback port, stopped afterwards), and on
500 puts for Upstash against the loopback mock of tests/python/mock_upstash.py (a thread of this interpreter, so it
competes for the interpreter lock: a lower bound).
"""
import asyncio
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The reference runs on one thread, as each search of the store does.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import drovik  # noqa: E402
from drovik import EmbeddingModel, InMemoryBackend, JsonlBackend, Memory, UpstashBackend, ValkeyBackend  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from mock_upstash import UpstashMock  # noqa: E402

DIMS = 64
QUERIES = 50


class TableModel(EmbeddingModel):
    """Embeds "doc<i>" and "q<i>" texts by looking their vectors up."""

    def __init__(self, docs, queries):
        super().__init__(model_id="table", dimensions=DIMS)
        self.docs, self.queries = docs, queries

    async def embed(self, texts):
        out = []
        for t in texts:
            table = self.docs if t.startswith("doc") else self.queries
            out.append(table[int(t[3:] if t.startswith("doc") else t[1:])].tolist())
        return {"embeddings": out, "model": "table", "metadata": {}}


class DictBackend(drovik.MemoryBackend):
    def __init__(self):
        super().__init__()
        self.rows = {}

    async def put(self, entry):
        self.rows[entry["id"]] = entry

    async def get(self, id):
        return self.rows.get(id)

    async def delete(self, id):
        return self.rows.pop(id, None) is not None

    async def list(self):
        return list(self.rows.values())

    async def len(self):
        return len(self.rows)

    async def search_by_bands(self, bands, limit):
        out = []
        for r in self.rows.values():
            if any(a == b for a, b in zip(r["bands"], bands)):
                out.append(r)
                if len(out) >= limit:
                    break
        return out


def data(n, rnd):
    centres = rnd.normal(size=(200, DIMS)).astype(np.float32)
    docs = centres[rnd.integers(0, 200, size=n)] + 0.3 * rnd.normal(size=(n, DIMS)).astype(np.float32)
    picks = rnd.integers(0, n, size=QUERIES)
    queries = docs[picks] + 0.1 * rnd.normal(size=(QUERIES, DIMS)).astype(np.float32)
    return docs.astype(np.float32), queries.astype(np.float32)


async def search_figures(n):
    rnd = np.random.default_rng(11)
    docs, queries = data(n, rnd)
    memory = Memory(TableModel(docs, queries), InMemoryBackend())
    t0 = time.perf_counter()
    batch = 5000
    for start in range(0, n, batch):
        await memory.add_many([{"id": str(i), "text": f"doc{i}"} for i in range(start, min(n, start + batch))])
    add_s = time.perf_counter() - t0

    unit = docs / np.linalg.norm(docs, axis=1, keepdims=True)
    exact, t_np = [], 0.0
    for q in queries:
        t = time.perf_counter()
        scores = unit @ (q / np.linalg.norm(q))
        top = np.argpartition(-scores, 10)[:10]
        t_np += time.perf_counter() - t
        exact.append({str(i) for i in top})

    t_search, found = 0.0, 0
    for k in range(QUERIES):
        t = time.perf_counter()
        hits = await memory.search(f"q{k}", limit=10)
        t_search += time.perf_counter() - t
        found += len({h.id for h in hits} & exact[k])

    t_local = 0.0
    for k in range(10):
        t = time.perf_counter()
        await memory.search_local(f"doc{k}", limit=10)
        t_local += time.perf_counter() - t

    ms = lambda s, c: 1000.0 * s / c  # noqa: E731
    print(f"n={n}: add {n / add_s:,.0f} entries/s")
    print(f"  search        {ms(t_search, QUERIES):9.3f} ms   recall@10 {found / (10 * QUERIES):.3f}")
    print(f"  exact cosine  {ms(t_np, QUERIES):9.3f} ms   (NumPy reference)")
    print(f"  ratio search / exact: {t_search / t_np:.2f}")
    print(f"  search_local  {ms(t_local, 10):9.3f} ms")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def put_rate(name, backend, count=2000):
    memory = Memory.local(backend)
    t = time.perf_counter()
    for i in range(count):
        await memory.add(str(i), f"entry number {i}", {"i": i})
    rate = count / (time.perf_counter() - t)
    print(f"  put {name:<12} {rate:12,.0f} entries/s")


async def put_figures():
    print("put throughput (sequential awaits):")
    await put_rate("in-memory", InMemoryBackend())
    with tempfile.TemporaryDirectory() as d:
        await put_rate("jsonl", await JsonlBackend.create(os.path.join(d, "m.jsonl")))
    await put_rate("python", DictBackend())
    mock = UpstashMock()
    try:
        await put_rate("upstash", UpstashBackend(mock.url, "token"), count=500)
    finally:
        mock.close()
    server = shutil.which("redis-server")
    if server:
        port = free_port()
        proc = subprocess.Popen([server, "--save", "", "--appendonly", "no", "--port", str(port), "--bind",
                                 "127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(500):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.01)
            await put_rate("valkey", ValkeyBackend(f"redis://127.0.0.1:{port}/?timeout=5"))
        finally:
            proc.terminate()
            proc.wait(timeout=10)


async def main(sizes):
    for n in sizes:
        await search_figures(n)
    await put_figures()


if __name__ == "__main__":
    asyncio.run(main([int(a) for a in sys.argv[1:]] or [10_000, 100_000]))
