"""Round trips Python -> engine JSON -> Python against json.dumps + json.loads of the same payloads.

Run: python bench/convert_bench.py  (after installing the module). Prints one line per payload with the time per
round trip of both and their ratio (converter time / json time; below 1 means the converter is faster).
"""
import importlib.machinery
import importlib.util
import json
import random
import string
import sys
import timeit

import drovik


def load_helper():
    loader = importlib.machinery.ExtensionFileLoader("_drovik_asyncio", drovik.__file__)
    spec = importlib.util.spec_from_file_location("_drovik_asyncio", drovik.__file__, loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def payloads():
    rnd = random.Random(7)

    def word(n=8):
        return "".join(rnd.choice(string.ascii_letters) for _ in range(n))

    nested = {
        word(): {word(): {"id": i, "name": word(12), "tags": [word(4) for _ in range(4)], "ok": i % 2 == 0, "score": rnd.random()}
                 for i in range(20)}
        for _ in range(10)
    }
    floats = [rnd.uniform(-1e6, 1e6) for _ in range(10_000)]
    long_strings = [word(2_000) for _ in range(50)]
    event = {"request_id": word(36), "response": {"text": word(200), "tokens": list(range(64))}, "metadata": None}
    return [("nested dicts", nested), ("list of 10k floats", floats), ("50 strings of 2k chars", long_strings),
            ("small event", event)]


def best_of(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    h = load_helper()
    print(f"{'payload':<24} {'drovik':>12} {'json':>12} {'ratio':>7}")
    for name, value in payloads():
        assert h.roundtrip(value) == json.loads(json.dumps(value))
        number = 200 if name == "small event" else 20
        ours = best_of(lambda: h.roundtrip(value), number)
        theirs = best_of(lambda: json.loads(json.dumps(value)), number)
        print(f"{name:<24} {ours * 1e6:>10.1f}us {theirs * 1e6:>10.1f}us {ours / theirs:>7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
