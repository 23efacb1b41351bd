"""Overhead of one chat completion through the Python model API, against a plain HTTP request to the same server.

Run: python bench/model_py_bench.py [calls]  (after installing the module, or with PYTHONPATH pointing at a build).
A local OpenAI-format server (tests/python/mock_openai.py) runs in a child process, so its work does not compete
for this interpreter's lock. Each variant makes `calls` sequential chat completions:

  http.client (keep-alive)     the baseline: Python's own HTTP client posting the same JSON body and parsing the
                               reply (not the module's transport; the comparison is Python API + transport vs a
                               minimal Python client)
  CompletionModel.complete     await model.complete(messages) on the bare OpenAI provider
  retry + cache stack          the same model wrapped in RetryCompletionModel and CachedCompletionModel (every
                               message differs, so every call misses the cache and goes through both layers)
  BlockingCompletionModel      the synchronous wrapper on its dedicated run time

Prints the time per call of each (best of five runs, same process, same server) and the ratio to the baseline.
"""
import asyncio
import http.client
import json
import os
import sys
import time
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import drovik  # noqa: E402
from mock_openai import spawn_in_child  # noqa: E402
from drovik import BlockingCompletionModel, ChatMessage, CompletionModel, ProviderOptions, RetryConfig  # noqa: E402


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


_serial = iter(range(1 << 62))


def message_text():
    # Every call sends a new text, so the cache layer misses every time.
    return f"q{next(_serial)}"


def bench_http_client(url, calls):
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port)
    path = parts.path + "/chat/completions"

    def run():
        for i in range(calls):
            body = json.dumps({"model": "gpt-4.1", "messages": [{"role": "user", "content": message_text()}],
                               "stream": False})
            conn.request("POST", path, body, {"Content-Type": "application/json", "Authorization": "Bearer k"})
            reply = json.loads(conn.getresponse().read())
            assert reply["choices"][0]["message"]["content"]

    return run


def bench_async(model, calls):
    async def many():
        for i in range(calls):
            resp = await model.complete([ChatMessage.user(message_text())])
            assert resp.content

    def run():
        asyncio.run(many())

    return run


def bench_blocking(model, calls):
    b = BlockingCompletionModel(model)

    def run():
        for i in range(calls):
            assert b.complete([ChatMessage.user(message_text())]).content

    return run


def wrapped(model):
    retry = RetryConfig(max_retries=2, initial_delay_ms=1, jitter=False)
    if hasattr(drovik, "RetryCompletionModel") and hasattr(drovik, "CachedCompletionModel"):
        try:
            return drovik.RetryCompletionModel(drovik.CachedCompletionModel(model), retry)
        except TypeError:
            pass
    return model.with_cache().with_retry(retry)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    child, url = spawn_in_child()
    try:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url))
        variants = [
            ("http.client (keep-alive)", bench_http_client(url, calls)),
            ("CompletionModel.complete", bench_async(model, calls)),
            ("retry + cache stack", bench_async(wrapped(model), calls)),
            ("BlockingCompletionModel", bench_blocking(model, calls)),
        ]
        results = []
        for name, fn in variants:
            fn()  # warm up: connections, run times, type objects
            results.append((name, best_of(5, fn) / calls))
        base = results[0][1]
        print(f"{calls} sequential chat completions per run, best of 5, server in a child process")
        for name, per_call in results:
            print(f"  {name:28s} {per_call * 1e6:9.1f} us/call   x{per_call / base:5.2f}")
    finally:
        child.stdin.close()
        child.wait(10)


if __name__ == "__main__":
    main()
