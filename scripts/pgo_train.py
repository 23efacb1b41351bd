"""The training run of the module's profile-guided build (cmake/pgo.cmake): typical work, done against the
instrumented module, whose counts then steer the optimisation of the real one.

Run by the build, with the instrumented module first on PYTHONPATH; it can be run by hand the same way. It does
the drovik side of bench/workflow_peer_bench.py (a chain, a fan-out, one-step runs and a stream; coroutine and
plain steps), passes event payloads and state values through the engine, and writes and reads JSON text
with the engine's own writer and reader. What it leaves out is compiled as without a profile, never worse.
"""
import asyncio
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 150


def values() -> None:
    import drovik

    rnd = random.Random(7)
    rows = [{"id": i, "name": f"n{rnd.randint(0, 1 << 20)}", "score": rnd.uniform(-1.0, 1.0), "ok": i % 3 == 0,
             "note": None if i % 5 else "x" * (i % 17)} for i in range(500)]
    v = {"rows": rows, "tags": ["a", "b", "c"], "nested": {"k": [1, 2.5, True, None, "s"]}}
    for _ in range(20):
        assert drovik.StateValue.json(v).as_json() == v
        assert drovik.Event("train.payload", payload=v).payload == v
    # The engine's JSON writer and reader (snapshots, histories and checkpoints), through the private helper
    # module that lives in the same library.
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    from private_helpers import helpers as private_helpers

    helpers = private_helpers()
    for _ in range(20):
        held = helpers.held_json(v)
        text = held.dump()
        assert helpers.held_json_parse(text).to_py() == held.to_py() == v
        assert helpers.from_json(text.decode()) == v


def workflows() -> None:
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    import workflow_peer_bench as bench

    asyncio.run(bench.drovik_workloads(RUNS))


if __name__ == "__main__":
    values()
    workflows()
