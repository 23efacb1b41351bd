"""The bridges between asyncio and the engine's run time, and the interpreter-lock accounting around them."""
import asyncio
import builtins
import contextvars
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

import drovik


def load_helper():
    mod = sys.modules.get("_drovik_asyncio")
    if mod is None:
        loader = importlib.machinery.ExtensionFileLoader("_drovik_asyncio", drovik.__file__)
        spec = importlib.util.spec_from_file_location("_drovik_asyncio", drovik.__file__, loader=loader)
        mod = importlib.util.module_from_spec(spec)
        loader.exec_module(mod)
        sys.modules["_drovik_asyncio"] = mod
    return mod


h = load_helper()
var = contextvars.ContextVar("bridge_test_var", default="unset")


async def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.01)


# ----- engine operation -> asyncio awaitable ------------------------------------------------------------------


async def test_engine_future_resolves_on_the_callers_loop():
    marker = object()
    fut = h.engine_sleep(0.01, marker)
    assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
    assert await fut is marker
    results = await asyncio.gather(*(h.engine_sleep(0.001 * i, i) for i in range(50)))
    assert results == list(range(50))


async def test_cancelling_the_future_cancels_the_engine_work():
    before = h.engine_cancellations()
    fut = h.engine_sleep(30, None)
    await asyncio.sleep(0.05)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await wait_until(lambda: h.engine_cancellations() > before)


async def test_cancel_races_with_completion():
    # Completion after cancellation must not raise InvalidStateError inside the loop.
    errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
    futs = [h.engine_sleep(0.0005 * (i % 5), i) for i in range(200)]
    for f in futs[::2]:
        f.cancel()
    done = await asyncio.gather(*futs, return_exceptions=True)
    assert all(isinstance(d, asyncio.CancelledError) for d in done[::2])
    assert done[1::2] == list(range(1, 200, 2))
    await asyncio.sleep(0.05)
    assert errors == []


@pytest.mark.parametrize(
    "kind,exc,text",
    [(2, builtins.TimeoutError, "slow"), (3, ValueError, "bad"), (0, RuntimeError, "Workflow error: wf")],
)
async def test_errors_arrive_when_awaited(kind, exc, text):
    fut = h.engine_binding_error(kind, text.split(": ")[-1])  # the call itself does not raise
    with pytest.raises(exc) as info:
        await fut
    assert str(info.value) == text


async def test_escaping_engine_exception_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="^engine broke$"):
        await h.engine_fail("engine broke")


def test_awaitable_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        h.engine_sleep(0, None)


def test_awaitable_belongs_to_the_loop_running_on_its_thread():
    # Each thread's running loop is the one the future joins; a loop that has ended leaves none behind.
    def on_new_loop():
        async def main():
            fut = h.engine_sleep(0, "v")
            assert fut.get_loop() is asyncio.get_running_loop()
            return await fut
        return asyncio.run(main())

    assert on_new_loop() == "v"
    assert on_new_loop() == "v"  # a second loop on the same thread, after the first one ended
    with pytest.raises(RuntimeError, match="no running event loop"):
        h.engine_sleep(0, None)
    out = []
    t = threading.Thread(target=lambda: out.append(on_new_loop()))
    t.start()
    t.join()
    assert out == ["v"]


class _DictBackend(drovik.MemoryBackend):
    def __init__(self):
        self.d = {}

    async def put(self, entry):
        self.d[entry["id"]] = entry

    async def get(self, id):
        return self.d.get(id)

    async def delete(self, id):
        return self.d.pop(id, None) is not None

    async def list(self):
        return list(self.d.values())

    async def len(self):
        return len(self.d)

    async def search_by_bands(self, bands, limit):
        return []


@drovik.step
async def _inner_stop(ctx, ev):
    return drovik.StopEvent(result="inner")


_INNER = drovik.Workflow("inner", [_inner_stop], timeout=30)


async def _started_and_ended(start):
    return await (await start).result()


# Awaitables made in a plain step's body, each by one part of the module.
OWN_LOOP_CALLS = {
    "engine future": lambda: h.engine_sleep(0, "v"),
    "Memory over InMemoryBackend": lambda: drovik.Memory.local(drovik.InMemoryBackend()).count(),
    "Memory over a Python backend": lambda: drovik.Memory.local(_DictBackend()).add("a", "t"),
    "JsonlBackend.create": lambda: drovik.JsonlBackend.create(os.path.join(os.getcwd(), "no-such-dir", "m.jsonl")),
    "Workflow.run": lambda: _INNER.run(),
    "Pipeline.start": lambda: drovik.PipelineBuilder("p").stage(drovik.Stage("s", _INNER)).build().start(),
}


@pytest.mark.parametrize("make", list(OWN_LOOP_CALLS.values()), ids=list(OWN_LOOP_CALLS))
async def test_a_plain_step_that_runs_a_loop_of_its_own_awaits_on_it(make):
    # A plain step waits for what it makes on the run's loop (asyncio.run_coroutine_threadsafe); what it makes
    # while it runs a loop of its own (asyncio.run) belongs to that loop, and is awaited there.
    run_loop = asyncio.get_running_loop()

    @drovik.step
    def plain(ctx, ev):
        made = make()
        on_run_loop = made.get_loop() is run_loop
        run_loop.call_soon_threadsafe(made.cancel)

        async def on_own_loop():
            made = make()
            assert made.get_loop() is asyncio.get_running_loop()
            got = await made
            if isinstance(got, (drovik.WorkflowHandler, drovik.PipelineHandler)):
                await got.result()
            return "awaited"

        return drovik.StopEvent(result=[on_run_loop, asyncio.run(on_own_loop())])

    handler = await drovik.Workflow("w", [plain], timeout=30).run()
    assert (await handler.result()).result == [True, "awaited"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_sees_no_running_loop(python_child):
    # As asyncio.get_running_loop() says in a child forked from inside a running loop, there is none there.
    code = r"""
import asyncio, importlib.machinery, importlib.util, os, drovik
loader = importlib.machinery.ExtensionFileLoader("_drovik_asyncio", drovik.__file__)
spec = importlib.util.spec_from_file_location("_drovik_asyncio", drovik.__file__, loader=loader)
h = importlib.util.module_from_spec(spec); loader.exec_module(h)
async def main():
    await h.engine_sleep(0, None)  # the parent has used its loop from the module before the fork
    pid = os.fork()
    if pid == 0:
        try:
            h.engine_sleep(0, None)
            os.write(1, b"child: loop\n")
        except RuntimeError as e:
            os.write(1, ("child: " + str(e) + "\n").encode())
        os._exit(0)
    os.waitpid(pid, 0)
    print("parent:", await h.engine_sleep(0, "v"))
asyncio.run(main())
"""
    proc = python_child(code)
    assert proc.stdout.split("\n")[:2] == ["child: no running event loop", "parent: v"]


FORKED_CALLS = r"""
import asyncio, os, sys
sys.path.insert(0, sys.argv[1])
import drovik
from mock_openai import MockOpenAI

@drovik.step
def plain(ctx, ev):
    return drovik.StopEvent(result=1)

with MockOpenAI() as srv:
    model = drovik.CompletionModel.openai(
        options=drovik.ProviderOptions(api_key="sk-test", base_url=srv.url, model="gpt-mock"))
    memory = drovik.Memory.local(drovik.InMemoryBackend())
    msgs = [drovik.ChatMessage.user("hi")]
    calls = {
        "Workflow.run": lambda: drovik.Workflow("w", [plain]).run(),
        "CompletionModel.complete": lambda: model.complete(msgs),
        "Memory.count": lambda: memory.count(),
        "JsonlBackend.create": lambda: drovik.JsonlBackend.create(os.path.join(sys.argv[2], "m.jsonl")),
    }

    async def parent():
        await (await drovik.Workflow("w", [plain]).run()).result()
        await model.complete(msgs)
        await memory.count()

    asyncio.run(parent())
    pid = os.fork()
    if pid == 0:
        async def child():
            for name, call in calls.items():
                try:
                    await asyncio.wait_for(call(), 10)
                    os.write(1, f"{name}: ran\n".encode())
                except Exception as e:
                    os.write(1, f"{name}: {type(e).__name__}: {e}\n".encode())
        asyncio.run(child())
        try:
            drovik.BlockingCompletionModel(model).complete(msgs)
            os.write(1, b"BlockingCompletionModel.complete: ran\n")
        except Exception as e:
            os.write(1, f"BlockingCompletionModel.complete: {type(e).__name__}: {e}\n".encode())
        os._exit(0)
    os.waitpid(pid, 0)
    async def parent_after():
        return await memory.count()
    print("parent:", asyncio.run(parent_after()))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_process_forked_after_the_run_time_started_refuses_at_once(python_child, tmp_path):
    # The run time's threads stay behind in the parent: what the child handed it would never run, so each call
    # refuses at once, and the parent goes on as before.
    proc = subprocess.run([sys.executable, "-c", FORKED_CALLS, os.path.dirname(__file__), str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    refused = ("RuntimeError: drovik cannot be used in a process forked after its run time started; start such "
               "processes with multiprocessing's 'spawn' or 'forkserver' method")
    names = ["Workflow.run", "CompletionModel.complete", "Memory.count", "JsonlBackend.create",
             "BlockingCompletionModel.complete"]
    assert proc.stdout.splitlines() == [f"{n}: {refused}" for n in names] + ["parent: 0"]


# ----- Python coroutine -> engine awaitable -------------------------------------------------------------------


async def test_engine_awaits_python_coroutine_in_callers_context():
    async def read_and_write():
        await asyncio.sleep(0)
        seen = var.get()
        var.set("changed inside")
        return seen, threading.get_ident()

    var.set("outer")
    seen, thread = await h.engine_await(read_and_write())
    assert seen == "outer" and thread == threading.get_ident()  # ran on this loop, with a copy of our context
    assert var.get() == "outer"


async def test_python_exception_reaches_the_awaiter():
    class Boom(Exception):
        pass

    async def fail():
        raise Boom("inner")

    with pytest.raises(Boom, match="inner"):
        await h.engine_await(fail())


async def test_non_awaitable_fails_when_wrapped():
    with pytest.raises(TypeError):
        await h.engine_await(5)


async def test_dropping_the_engine_side_cancels_the_task():
    cancelled = asyncio.Event()

    async def slow():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    assert await h.engine_await_with_timeout(slow(), 0.05) == "timeout"
    await asyncio.wait_for(cancelled.wait(), 10)

    async def quick():
        return "quick"

    assert await h.engine_await_with_timeout(quick(), 30) == "quick"


async def test_context_variable_names_the_current_registry():
    reg = h._TestRegistry()
    obj = object()

    async def step_body():
        h.registry_var.set(reg)
        return h.roundtrip({"live": obj})["live"]

    assert await asyncio.create_task(step_body()) is obj
    assert len(reg) == 1
    h.registry_var.set(None)
    with pytest.raises(TypeError, match="outside an active workflow step"):
        h.to_json(obj)


# ----- synchronous bridge and the interpreter lock ------------------------------------------------------------


def test_sync_bridge_lets_other_threads_run():
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        while counter[0] == 0:
            time.sleep(0.001)
        before = counter[0]
        h.block_on_sleep(0.3)
        assert counter[0] > before
    finally:
        stop.set()
        t.join()


def test_sync_bridge_from_many_threads():
    errors = []

    def work():
        try:
            for _ in range(20):
                h.block_on_sleep(0.001)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def test_blocking_wrapper_runtime_threads():
    h.blocking_wrapper_sleep(0.001)
    assert "drovik-blocking" in thread_names()


def test_object_dropped_on_engine_thread_is_released_later():
    class Payload:
        pass

    box = [Payload()]
    ref = weakref.ref(box[0])
    queued = h.drop_on_engine_thread(box.pop())
    assert queued >= 1  # the engine thread could not release it without the interpreter lock
    assert ref() is None  # released as soon as module code held the lock again
    assert h.deferred_release_count() == 0


def test_exit_with_engine_work_pending(python_child):
    code = r"""
import asyncio, importlib.machinery, importlib.util, drovik
loader = importlib.machinery.ExtensionFileLoader("_drovik_asyncio", drovik.__file__)
spec = importlib.util.spec_from_file_location("_drovik_asyncio", drovik.__file__, loader=loader)
h = importlib.util.module_from_spec(spec); loader.exec_module(h)
async def main():
    futs = [h.engine_sleep(0.05 * i, object()) for i in range(20)]
    await asyncio.sleep(0.12)
asyncio.run(main())
print("ok")
"""
    proc = python_child(code)
    assert proc.stdout.strip() == "ok"


# Python code that an engine thread is running when the program ends, each case a body that keeps running: the
# interpreter ends such a thread when it takes the lock back (from a sleep, a wait or a switch to another thread).
BUSY_AT_EXIT = {
    "computing step": "while True: sum(range(1000))",
    "sleeping step": "while True: time.sleep(0.001)",
    "step reading its context": "while True: ctx.get('k')",
}


@pytest.mark.parametrize("body", list(BUSY_AT_EXIT.values()), ids=list(BUSY_AT_EXIT))
def test_exit_while_a_plain_step_runs(python_child, body):
    code = f"""
import asyncio, time
from drovik import StopEvent, Workflow, step
@step
def busy(ctx, ev):
    {body}
async def main():
    await Workflow("w", [busy]).run()
    await asyncio.sleep(0.2)
asyncio.run(main())
print("ok")
"""
    proc = python_child(code, check=False)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr


@pytest.mark.parametrize("where", ["condition", "input_mapper"])
def test_exit_while_a_pipeline_callback_runs(python_child, where):
    code = f"""
import asyncio, time
from drovik import PipelineBuilder, Stage, StopEvent, Workflow, step
@step
def done(ctx, ev):
    return StopEvent(result=1)
def busy(state):
    while True: time.sleep(0.001)
async def main():
    await PipelineBuilder("p").stage(Stage("s", Workflow("w", [done]), {where}=busy)).build().start()
    await asyncio.sleep(0.2)
asyncio.run(main())
print("ok")
"""
    proc = python_child(code, check=False)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr
