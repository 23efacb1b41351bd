"""Token-counting speed of bench_tokens against PyPI tiktoken on one corpus.

    python bench/tokens_bench.py [--bench build/<dir>/bench/bench_tokens] [--mb 4]
                                 [--encoding o200k_base] [--repeat 5]

Builds a mixed corpus of about --mb MB, runs the C++ benchmark binary on it
(configure with -DDROVIK_BUILD_BENCH=ON, a Release build) and tiktoken's
single-threaded encode on the same text, built from the same npm rank tables
(no network), and prints both speeds and the ratio. Needs tiktoken (it is in
requirements-dev.txt).
"""

import argparse
import glob
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cpp", "llm"))

import tiktoken_reference  # noqa: E402  (rank-table loading shared with the parity test)


def corpus(n_bytes):
    rng = random.Random(7)
    pieces = [
        "The quick brown fox jumps over the lazy dog, and they're all watching it happen. ",
        "In 2024, about 1,234,567 requests were served at 99.95% availability.\n",
        "def handler(event, context):\n    return {\"status\": 200, \"body\": event.get('body')}\n\n",
        "    for (int i = 0; i < n; ++i) { total += values[i] * weights[i]; }\n",
        "机器学习是人工智能的一个分支，它使计算机能够从数据中学习。",
        "東京は日本の首都です。今日はいい天気ですね。",
        "Emoji time 🎉🚀👩‍💻 and flags 🇩🇪🇧🇷!\n",
        "Ünïcödé façade naïve coöperate — «quotes» and “curly” ones.\n",
        "\n\n\t\t    \n",
        "<p class=\"note\">HTML &amp; markup</p>\n",
    ]
    out, size = [], 0
    while size < n_bytes:
        p = rng.choice(pieces)
        out.append(p)
        size += len(p.encode("utf-8"))
    return "".join(out)


def find_bench():
    hits = sorted(glob.glob(os.path.join(ROOT, "build", "*", "bench", "bench_tokens")), key=os.path.getmtime)
    return hits[-1] if hits else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=None)
    ap.add_argument("--tables", default=os.path.join(ROOT, ".deps/npm/node_modules/tiktoken/encoders"))
    ap.add_argument("--encoding", default="o200k_base")
    ap.add_argument("--mb", type=float, default=4.0)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    bench = args.bench or find_bench()
    if not bench or not os.path.exists(bench):
        sys.exit("bench_tokens not found: configure with -DDROVIK_BUILD_BENCH=ON, build it, or pass --bench")

    text = corpus(int(args.mb * 1024 * 1024))
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        out = subprocess.run([bench, "--encoding", args.encoding, "--corpus", path, "--repeat", str(args.repeat)],
                             check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    ours = json.loads(out.strip().splitlines()[-1])

    enc = tiktoken_reference.package_encoding(args.tables, args.encoding)
    best, n = float("inf"), 0
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        n = len(enc.encode(text, allowed_special="all"))
        best = min(best, time.perf_counter() - t0)
    ref_rate = n / best

    print(f"corpus: {ours['bytes']} bytes, encoding {args.encoding}")
    print(f"drovik   count : {ours['tokens']} tokens, {ours['count_tokens_per_s'] / 1e6:.2f} M tokens/s")
    print(f"drovik   encode: {ours['encode_tokens']} tokens, {ours['encode_tokens_per_s'] / 1e6:.2f} M tokens/s")
    print(f"tiktoken encode: {n} tokens, {ref_rate / 1e6:.2f} M tokens/s  (tiktoken {tiktoken_reference.tiktoken.__version__})")
    print(f"ratio (drovik count / tiktoken): {ours['count_tokens_per_s'] / ref_rate:.2f}x")
    print(f"ratio (drovik encode / tiktoken): {ours['encode_tokens_per_s'] / ref_rate:.2f}x")
    if n != ours["tokens"]:
        print("WARNING: token counts differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
