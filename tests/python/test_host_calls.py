"""Host method calls: engine code awaiting `async def` methods of Python objects on the caller's event loop."""
import asyncio
import contextvars
import json
import signal
import threading

import pytest

from drovik import ChatMessage, CompletionModel, RetryConfig
from private_helpers import helpers


def host_call(obj, method, payload):
    return helpers().host_call(obj, method, json.dumps(payload))


class Host:
    def __init__(self):
        self.seen = []
        self.loop_threads = []

    async def echo(self, payload):
        self.seen.append(payload)
        self.loop_threads.append(threading.get_ident())
        await asyncio.sleep(0)
        return payload

    async def nothing(self, payload):
        return None

    async def generate_image(self, payload):
        raise ValueError("bad size")

    def plain_raises(self, payload):
        raise KeyError("early")

    def not_async(self, payload):
        return {"a": 1}

    async def unconvertible(self, payload):
        return {1, 2}

    async def broken_str(self, payload):
        class Odd(Exception):
            def __str__(self):
                raise RuntimeError("no text")

        raise Odd()


async def test_payload_and_result_round_trip():
    host = Host()
    value = {"a": [1, 2.5, "x", None, True], "n": 3}
    assert json.loads(await host_call(host, "echo", value)) == value
    assert host.seen == [value]
    assert host.loop_threads == [threading.get_ident()]  # the coroutine ran on the caller's loop
    assert json.loads(await host_call(host, "nothing", {"n": 3})) is None


@pytest.mark.parametrize(
    "method, text",
    [
        ("generate_image", "custom error: host method `generate_image` raised: ValueError: bad size"),
        ("plain_raises", "custom error: dispatch setup failed: RuntimeError: host method `plain_raises` raised before "
                         "yielding a coroutine: KeyError: 'early'"),
        ("missing", "custom error: dispatch setup failed: RuntimeError: host method `missing` raised before yielding "
                    "a coroutine: AttributeError: "),
        ("not_async", "custom error: dispatch setup failed: TypeError: host method `not_async` did not return an "
                      "awaitable coroutine (custom providers require `async def` methods): TypeError: "),
        ("unconvertible", "custom error: failed to convert result of `unconvertible` to JSON: ValueError: failed to "
                          "convert the result of `unconvertible` from a Python value: "),
        ("broken_str", "custom error: host method `broken_str` raised: "),
    ],
)
async def test_failures_are_rendered_into_the_engine_error(method, text):
    with pytest.raises(RuntimeError) as info:
        await host_call(Host(), method, {})
    assert str(info.value).startswith(text), str(info.value)


async def test_exception_rendering_uses_the_qualified_type_name():
    with pytest.raises(RuntimeError) as info:
        await host_call(Host(), "broken_str", {})
    assert str(info.value).endswith("Host.broken_str.<locals>.Odd: <exception str() failed>")


async def test_many_calls_in_flight():
    host = Host()
    results = await asyncio.gather(*(host_call(host, "echo", {"i": i}) for i in range(20)))
    assert [json.loads(r)["i"] for r in results] == list(range(20))


async def test_context_variables_reach_the_python_method():
    var = contextvars.ContextVar("request_id", default="unset")

    class Model(CompletionModel):
        async def complete(self, messages, options=None):
            return {"model": "m", "content": var.get(), "metadata": {}}

    # the decorated model runs on engine workers; the subclass call still lands in the caller's context
    model = Model().with_retry(RetryConfig(max_retries=0))
    var.set("caller-value")
    resp = await model.complete([ChatMessage.user("x")])
    assert resp.content == "caller-value"


async def test_cancelling_the_engine_side_cancels_the_python_task():
    started = asyncio.Event()
    cancelled = asyncio.Event()

    class Slow:
        async def wait(self, payload):
            started.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.set()
                raise

    fut = asyncio.ensure_future(host_call(Slow(), "wait", {}))
    await asyncio.wait_for(started.wait(), 10)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asyncio.wait_for(cancelled.wait(), 10)


STOPPING = """
import asyncio, sys
import drovik as d

class Model(d.CompletionModel):
    async def complete(self, messages, options=None):
        STOP

@d.step
async def calls_a_model(ctx, ev: d.StartEvent) -> d.StopEvent:
    await Model().with_retry().complete([d.ChatMessage.user("x")])
    return d.StopEvent(result=1)

@d.step
async def stops(ctx, ev: d.StartEvent) -> d.StopEvent:
    STOP

async def main():
    try:
        await (await d.Workflow("w", [STEP]).run()).result()
    except Exception as e:
        print("caught", type(e).__name__)
    print("went on")

asyncio.run(main())
"""


@pytest.mark.parametrize("stop, code", [("sys.exit(3)", 3), ("raise KeyboardInterrupt", -signal.SIGINT)],
                         ids=["exit", "interrupt"])
@pytest.mark.parametrize("step", ["calls_a_model", "stops"])
def test_code_that_asks_the_program_to_stop_stops_it(python_child, stop, code, step):
    # As from any asyncio task: SystemExit and KeyboardInterrupt leave the loop and end the program (an interrupt
    # as by the signal); no caller (nor a retry wrapper) takes them for a failed call and goes on.
    out = python_child(STOPPING.replace("STOP", stop).replace("STEP", step), check=False)
    assert out.returncode == code, out.stderr
    assert "went on" not in out.stdout and "caught" not in out.stdout
