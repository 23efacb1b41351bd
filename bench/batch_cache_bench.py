"""Cost of a response-cache hit, and throughput of batch completion, each next to its reference in the same run.

Run: python bench/batch_cache_bench.py [calls]  (after installing the module, or with PYTHONPATH pointing at a
build). A local OpenAI-format server (tests/python/mock_openai.py) runs in a child process, so its work does not
compete for this interpreter's lock.

  cache: `calls` sequential completions of one request through CachedCompletionModel (every call after the first
         is a hit) next to the same number of uncached calls to the server.
  batch: `calls` conversations through complete_batch(concurrency=8) next to asyncio.gather over the same calls,
         bounded by an asyncio.Semaphore(8).

Prints the time per call (best of five runs) and the ratios.
"""
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from mock_openai import spawn_in_child  # noqa: E402
from drovik import CachedCompletionModel, ChatMessage, CompletionModel, ProviderOptions, complete_batch  # noqa: E402

BOUND = 8


def best_of(runs, coro_fn):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        asyncio.run(coro_fn())
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    child, url = spawn_in_child()
    try:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url))
        cached = CachedCompletionModel(model)
        same = [ChatMessage.user("the same question")]
        convos = [[ChatMessage.user(f"q{i}")] for i in range(calls)]

        async def uncached():
            for _ in range(calls):
                assert (await model.complete(same)).content

        async def hits():
            for _ in range(calls):
                assert (await cached.complete(same)).content

        async def gathered():
            sem = asyncio.Semaphore(BOUND)

            async def one(c):
                async with sem:
                    return await model.complete(c)

            out = await asyncio.gather(*(one(c) for c in convos))
            assert len(out) == calls

        async def batched():
            result = await complete_batch(model, convos, concurrency=BOUND)
            assert result.success_count == calls

        for fn in (uncached, hits, gathered, batched):
            asyncio.run(fn())  # warm up: connections, run times, the cache entry
        t_uncached = best_of(5, uncached) / calls
        t_hit = best_of(5, hits) / calls
        t_gather = best_of(5, gathered) / calls
        t_batch = best_of(5, batched) / calls
        print(f"{calls} calls per run, best of 5, server in a child process")
        print(f"  uncached call to the server      {t_uncached * 1e6:9.1f} us/call   x1.00")
        print(f"  cache hit                        {t_hit * 1e6:9.1f} us/call   x{t_hit / t_uncached:5.3f}")
        print(f"  asyncio.gather + Semaphore({BOUND})   {t_gather * 1e6:9.1f} us/call   x1.00")
        print(f"  complete_batch(concurrency={BOUND})  {t_batch * 1e6:9.1f} us/call   x{t_batch / t_gather:5.2f}")
    finally:
        child.stdin.close()
        child.wait(10)


if __name__ == "__main__":
    main()
