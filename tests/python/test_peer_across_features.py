"""Peer calls where they meet the rest of the engine, with the server and its callers in one process: model calls a
served run makes count in that run, not in the run that called the peer (nor in a run that started the server);
a failure or time-out of a child run on the serving node comes back as the failed run's text; a calling run that
is paused, aborted or has its step time out while a peer call is in flight ends as it says, and leaves the client
usable; the live values a served run kept for a peer are let go once released or once serving stops."""

import asyncio
import gc
import socket
import weakref

import pytest

from drovik import (
    ChatMessage,
    CompletionModel,
    DrovikPeerClient,
    DrovikPeerServer,
    PeerError,
    StopEvent,
    SubWorkflowRequest,
    Workflow,
    WorkflowBuilder,
    step,
)

USAGE = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
LIVE = weakref.WeakSet()


class Model(CompletionModel):
    async def complete(self, messages, options=None):
        return {"content": "hi", "model": "m", "tool_calls": [], "usage": dict(USAGE), "cost": 0.001}


MODEL = Model().with_retry()


class Handle:
    """A value with a serialised form, kept by the serving node for its caller."""

    def __init__(self, name):
        self.name = name
        LIVE.add(self)

    def __drovik_serialize__(self):
        return self.name.encode()

    @classmethod
    def __drovik_deserialize__(cls, data):
        return cls(data.decode())


class Plain:
    """A value kept without a serialised form."""

    def __init__(self):
        LIVE.add(self)


@step
async def calls_model(ctx, ev):
    reply = await MODEL.complete([ChatMessage.user("x")])
    return StopEvent(result=reply.usage.total_tokens)


@step
async def slow(ctx, ev):
    await asyncio.sleep(ev.secs)
    return StopEvent(result="done")


GATE = {}


@step
async def opens(ctx, ev):
    if ev.gated:
        GATE["entered"] += 1
        await GATE["open"].wait()
    return StopEvent(result={"handle": Handle("h"), "plain": Plain()})


def never_step():
    @step
    async def never(ctx, ev):
        await asyncio.sleep(60)
        return StopEvent(result="never")

    return never


@step
async def child_times_out(ctx, ev):
    child = await Workflow("child", [never_step()], timeout=0.2).run()
    return StopEvent(result=(await child.result()).result)


@step
async def child_aborted(ctx, ev):
    child = await Workflow("child", [never_step()]).run()
    await asyncio.sleep(0.05)
    await child.abort()
    return StopEvent(result=(await child.result()).result)


STEPS = {f.name: f for f in (calls_model, slow, opens, child_times_out, child_aborted)}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def connected(port, node_id="caller"):
    for _ in range(250):
        try:
            return await DrovikPeerClient.connect(f"http://127.0.0.1:{port}", node_id)
        except PeerError:
            await asyncio.sleep(0.02)
    raise AssertionError("the server did not start")


def serve_here(port):
    server = DrovikPeerServer("serving")
    for name, fn in STEPS.items():
        server.register_step(name, fn)
    return server.serve(f"127.0.0.1:{port}")


@pytest.fixture
async def peer():
    port = free_port()
    serving = serve_here(port)
    yield await connected(port)
    serving.cancel()


async def test_model_calls_on_the_serving_node_count_in_neither_the_calling_nor_the_hosting_run():
    port = free_port()
    box = {}

    @step
    async def hosts(ctx, ev):
        box["serving"] = serve_here(port)
        await box["stop"].wait()
        return StopEvent(result="hosted")

    box["stop"] = asyncio.Event()
    host = await Workflow("host", [hosts]).run()
    try:
        client = await connected(port)

        @step
        async def caller(ctx, ev):
            resp = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["calls_model"]))
            return StopEvent(result=resp.result_value())

        called = await (await Workflow("caller", [caller]).run()).result()
        assert (called.result, called.usage_total.total_tokens, called.cost_total_usd) == (15, 0, 0.0)
    finally:
        box["stop"].set()
    hosted = await host.result()
    assert (hosted.result, hosted.usage_total.total_tokens, hosted.cost_total_usd) == ("hosted", 0, 0.0)
    box["serving"].cancel()


@pytest.mark.parametrize("step_id, text", [
    ("child_times_out", "workflow error: step 'child_times_out' failed: TimeoutError: workflow timed out after "),
    ("child_aborted", "workflow error: step 'child_aborted' failed: RuntimeError: Workflow error: workflow aborted"),
])
async def test_a_child_run_ended_on_the_serving_node_comes_back_as_the_run_failure(peer, step_id, text):
    resp = await peer.invoke_sub_workflow(SubWorkflowRequest("sub", [step_id]))
    assert resp.error.startswith(text) and resp.result_value() is None, resp.error
    assert resp.remote_refs() == {}


async def abort_while_paused(handler):
    await handler.pause()
    await asyncio.sleep(0.6)  # the peer call may end meanwhile: its stop event then waits for a resume
    await handler.abort()


async def abort(handler):
    await handler.abort()


async def let_run(handler):
    pass


@pytest.mark.parametrize("end, step_timeout, outcome", [
    (abort_while_paused, None, "Workflow error: workflow aborted"),
    (abort, None, "Workflow error: workflow aborted"),
    (let_run, 0.1, "Workflow error: step 'caller' timed out after 100ms"),
])
async def test_a_calling_run_ended_while_its_peer_call_is_in_flight_fails_and_the_client_goes_on(
        peer, end, step_timeout, outcome):
    @step
    async def caller(ctx, ev):
        resp = await peer.invoke_sub_workflow(SubWorkflowRequest("sub", ["slow"], {"secs": 0.4}))
        return StopEvent(result=resp.result_value())

    builder = WorkflowBuilder("caller").step(caller)
    if step_timeout:
        builder = builder.step_timeout(step_timeout)
    handler = await builder.build().run()
    await asyncio.sleep(0.05)
    await end(handler)
    with pytest.raises(RuntimeError) as failed:
        await handler.result()
    assert str(failed.value) == outcome
    again = await asyncio.wait_for(peer.invoke_sub_workflow(SubWorkflowRequest("sub", ["slow"], {"secs": 0})), 30)
    assert again.result_value() == "done"


async def until(cond):
    for _ in range(500):
        gc.collect()
        if cond():
            return
        await asyncio.sleep(0.02)
    assert cond()


async def test_values_kept_for_a_peer_are_let_go_once_released_or_once_serving_stops():
    GATE.update(entered=0, open=asyncio.Event())
    port = free_port()
    serving = serve_here(port)
    client = await connected(port)
    other = await connected(port)
    resp = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["opens"], {"gated": False}))
    assert sorted(d.type_tag for d in resp.remote_refs().values()) == [f"{__name__}.Handle", f"{__name__}.Plain"]
    for key in resp.remote_refs():
        assert await client.release_session_ref(key) is True
    await until(lambda: len(LIVE) == 0)
    # Kept by a run that was given up on and by one whose call was cancelled, both of which end later.
    gave_up = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["opens"], {"gated": True}, timeout_secs=0))
    assert gave_up.error == "workflow timed out after 0s"
    cancelled = asyncio.ensure_future(other.invoke_sub_workflow(SubWorkflowRequest("sub", ["opens"], {"gated": True})))
    await until(lambda: GATE["entered"] == 2)
    cancelled.cancel()
    GATE["open"].set()
    await until(lambda: len(LIVE) == 4)
    kept = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["opens"], {"gated": False}))
    assert len(kept.remote_refs()) == 6
    serving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await serving
    await until(lambda: len(LIVE) == 0)
