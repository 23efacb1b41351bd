"""Tokens per second of the tensor-library (ggml) chat engine next to the llama.cpp engine, on the same GGUF model
(random weights of about 10M parameters, float32 and Q8_0), the same prompt and greedy decoding, measured in the
same run. The tensor engine fetches the file and a WordPiece tokenizer.json of the same vocabulary from a loopback
model hub; llama.cpp reads the file from its path.

Run: python bench/tensor_llm_bench.py  Prints both rates per weight type and the ratio tensor / llama.cpp.
"""
import asyncio
import pathlib
import sys
import tempfile
import time

from gguf import GGMLQuantizationType

import drovik

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from mock_hub import MockHub  # noqa: E402
from test_tensor_llm import REPO, chat_vocab, tokenizer_json  # noqa: E402
from tiny_gguf import write_tiny_llama  # noqa: E402

PROMPT = "hello tiny model"
MAX_TOKENS = 128
ROUNDS = 4  # alternating turns; the fastest generation of each side counts
SIZE = dict(embed=384, layers=6, heads=6, feed_forward=1024)


LONG_PROMPT = " ".join(["hello tiny model of many words"] * 20)  # about 300 tokens


async def rate(provider):
    best = 0.0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        r = await provider.complete([drovik.ChatMessage.user(PROMPT)],
                                    drovik.CompletionOptions(temperature=0.0, max_tokens=MAX_TOKENS))
        took = time.perf_counter() - start
        if r.usage.completion_tokens:
            best = max(best, r.usage.completion_tokens / took)
    return best


async def prompt_rate(provider):
    """Prompt tokens per second: a long prompt and one generated token, so the prompt pass is nearly all of it."""
    best = 0.0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        r = await provider.complete([drovik.ChatMessage.user(LONG_PROMPT)],
                                    drovik.CompletionOptions(temperature=0.0, max_tokens=1))
        best = max(best, r.usage.prompt_tokens / (time.perf_counter() - start))
    return best


def main():
    import os
    tokens = chat_vocab()
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        os.environ["HF_HOME"] = str(d / "hf")
        os.environ.pop("HF_HUB_CACHE", None)
        os.environ.pop("HF_TOKEN", None)
        for kind in (GGMLQuantizationType.F32, GGMLQuantizationType.Q8_0):
            path = write_tiny_llama(d / f"{kind.name}.gguf", seed=1, tokens=tokens, matrix_type=kind, **SIZE)
            hub = MockHub(REPO + "-" + kind.name.lower())
            hub.files.update({"model.gguf": path.read_bytes(), "tokenizer.json": tokenizer_json(tokens)})
            os.environ["HF_ENDPOINT"] = hub.url
            try:
                tensor = drovik.TensorLlmProvider(options=drovik.TensorLlmOptions(
                    model_id=hub.repo, context_length=512))
                llama = drovik.LlamaCppProvider(options=drovik.LlamaCppOptions(model_path=str(path)))

                async def both():
                    await tensor.load()
                    await llama.load()
                    t, l_, tp, lp = await rate(tensor), await rate(llama), await prompt_rate(tensor), await prompt_rate(llama)
                    await tensor.unload()
                    await llama.unload()
                    return t, l_, tp, lp

                t, l_, tp, lp = asyncio.run(both())
            finally:
                hub.close()
            print(f"{kind.name:5s} generation  tensor engine {t:8.1f} tok/s   llama.cpp {l_:8.1f} tok/s   ratio {t / l_:.2f}")
            print(f"{kind.name:5s} prompt      tensor engine {tp:8.1f} tok/s   llama.cpp {lp:8.1f} tok/s   ratio {tp / lp:.2f}")


if __name__ == "__main__":
    main()
