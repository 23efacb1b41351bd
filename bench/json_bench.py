"""Values between Python and the engine against orjson, measured in the same run.

Run: python bench/json_bench.py  (after installing the module; orjson comes from bench/requirements.txt).
Payload: 10,000 scalars (ints, floats, short strings, booleans, nulls) in 2,000 records. Each line prints the
time per operation of both and the ratio orjson time / drovik time (above 1: drovik is faster):
  - StateValue: StateValue.json(v).as_json()          against orjson.loads(orjson.dumps(v))
  - Event payload: Event("t", payload=v).payload read back against orjson.loads(orjson.dumps(v))
  - engine value -> JSON text (the engine's writer)    against orjson.dumps(v)
  - JSON text -> engine value (the engine's reader)    against orjson.loads(text)
  - the two halves of a round trip: engine value -> Python against orjson.loads, Python -> engine value
    against orjson.dumps
  - JSON text -> Python through the engine             against orjson.loads(text)
"""
import os
import random
import statistics
import string
import sys
import time

import orjson

import drovik

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))

from private_helpers import helpers  # noqa: E402


def payload():
    rnd = random.Random(11)

    def word():
        return "".join(rnd.choice(string.ascii_letters) for _ in range(rnd.randint(4, 12)))

    rows = []
    for i in range(2_000):
        rows.append({"id": i * 7919, "name": word(), "score": rnd.uniform(-1e3, 1e3), "ok": i % 3 == 0,
                     "note": None if i % 5 else word()})
    return {"rows": rows}


def timed(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def compare(name, ours, theirs, number=20, rounds=15):
    mine, ref = [], []
    for _ in range(rounds):  # interleaved
        mine.append(timed(ours, number))
        ref.append(timed(theirs, number))
    m, r = statistics.median(mine), statistics.median(ref)
    print(f"{name:<34} {m * 1e6:>10.1f}us {r * 1e6:>10.1f}us {r / m:>7.2f}x")


def main():
    h = helpers()
    v = payload()
    text = orjson.dumps(v)
    print(f"payload: 10,000 scalars, {len(text) / 1024:.0f} KiB as JSON")
    print(f"{'operation':<34} {'drovik':>12} {'orjson':>12} {'ratio':>8}")
    assert drovik.StateValue.json(v).as_json() == v
    compare("StateValue round trip", lambda: drovik.StateValue.json(v).as_json(),
            lambda: orjson.loads(orjson.dumps(v)))
    ev = drovik.Event("bench.payload", payload=v)
    assert ev.payload == v
    compare("Event payload round trip", lambda: drovik.Event("bench.payload", payload=v).payload,
            lambda: orjson.loads(orjson.dumps(v)))
    held = h.held_json(v)
    assert orjson.loads(held.dump()) == v
    compare("engine value -> JSON text", held.dump, lambda: orjson.dumps(v))
    compare("engine value -> Python", held.to_py, lambda: orjson.loads(text))
    compare("Python -> engine value", lambda: h.held_json(v), lambda: orjson.dumps(v))
    compare("JSON text -> engine value", lambda: h.held_json_parse(text), lambda: orjson.loads(text))
    stext = text.decode()
    assert h.from_json(stext) == v
    compare("JSON text -> Python via engine", lambda: h.from_json(stext), lambda: orjson.loads(text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
