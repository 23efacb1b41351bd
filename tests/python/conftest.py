import os
import subprocess
import sys

import pytest

# The NumPy references of the local-engine tests are small products: one BLAS thread each, so that a shared
# machine is not oversubscribed (set before NumPy is first imported).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# PyPI's onnxruntime, the reference of the ONNX tests, records usage events under the home directory otherwise.
os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")


def run_python(code: str, env: dict | None = None, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (module state is process-global, so some checks need a new one)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("DROVIK_LOG", "NO_COLOR")}
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python_child():
    return run_python


@pytest.fixture(params=[True, False], ids=["loop-thread", "run-time"])
def placement(request):
    """Runs the test with a run's engine work on the loop's thread (for runs of coroutine steps), then with all of
    it on the run time's workers."""
    from private_helpers import helpers

    was = helpers().set_loop_engine(request.param)
    yield request.param
    helpers().set_loop_engine(was)
