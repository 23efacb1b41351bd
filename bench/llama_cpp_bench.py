"""Tokens per second of local generation: LlamaCppProvider streaming to a Python callback next to a C++ loop written
directly on llama.cpp's API (build/bench/bench/llama_direct_loop), over the same GGUF model, prompt and settings,
measured in the same run.

Run: python bench/llama_cpp_bench.py  (after `make bench` built the direct loop, or with DROVIK_LLAMA_DIRECT naming
it). Prints both rates and the ratio provider / direct (1.0 means no overhead; the goal is 0.98 or more).
"""
import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from drovik import ChatMessage, CompletionOptions, LlamaCppOptions, LlamaCppProvider

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
from tiny_gguf import write_tiny_llama  # noqa: E402

PROMPT = "the tiny model"
MAX_TOKENS = 256
ROUNDS = 5  # alternating turns of both sides, each of TURN generations; the fastest generation of each side counts
TURN = 3
# About 10M parameters: each token costs a few milliseconds, so the per-token overhead is what the ratio shows.
SIZE = dict(embed=384, layers=6, heads=6, feed_forward=1024)


def direct(binary, model):
    out = subprocess.run([binary, str(model), str(MAX_TOKENS), PROMPT, str(TURN)], capture_output=True, text=True,
                         check=True)
    n, secs = out.stdout.split()
    return int(n) / float(secs), int(n)


async def provider_turn(model):
    # The direct loop's process holds the backend between our turns: one provider per turn.
    p = LlamaCppProvider(options=LlamaCppOptions(model_path=str(model)))
    await p.load()
    best, n = 0.0, 0
    for _ in range(TURN):
        chunks = []
        t0 = time.perf_counter()
        await p.stream([ChatMessage.user(PROMPT)], chunks.append, CompletionOptions(max_tokens=MAX_TOKENS))
        secs = time.perf_counter() - t0
        n = len(chunks) - 1  # the last chunk carries the finish reason only
        best = max(best, n / secs)
    await p.unload()
    return best, n


def measure(binary, model):
    ref = got = 0.0
    for _ in range(ROUNDS):
        r, n_ref = direct(binary, model)
        g, n_got = asyncio.run(provider_turn(model))
        ref, got = max(ref, r), max(got, g)
    return ref, n_ref, got, n_got


def main():
    binary = os.environ.get("DROVIK_LLAMA_DIRECT", str(ROOT / "build" / "bench" / "bench" / "llama_direct_loop"))
    if not os.path.exists(binary):
        print(f"llama_cpp_bench: {binary} not built (make bench builds it); skipped")
        return
    with tempfile.TemporaryDirectory() as d:
        model = write_tiny_llama(pathlib.Path(d) / "bench.gguf", **SIZE)
        ref, n_ref, got, n_got = measure(binary, model)
    print(f"direct llama.cpp loop: {ref:10.1f} tokens/s ({n_ref} tokens)")
    print(f"LlamaCppProvider.stream: {got:8.1f} tokens/s ({n_got} tokens, callback per chunk)")
    print(f"ratio provider / direct: {got / ref:.3f}")


if __name__ == "__main__":
    main()
