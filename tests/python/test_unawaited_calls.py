"""A call whose awaitable nobody awaits still goes to its end.

An awaitable method starts its call when it is called, and only cancelling the awaitable stops it: a call whose
future is let go of (never awaited, the coroutine that awaited it closed, or the task that awaited it dropped) is
made all the same, and its outcome is set on its future, which is then let go of. A caller may start a call it
wants done and not wait for it, as with any asyncio future that something else completes. Each case is one call over the
network: model calls over HTTP, memory over HTTP, checkpoints over Valkey, peers over gRPC and HTTP/JSON.

A streamed call that loses its iterator while an item is on its way hands that item over and then closes its
connection at once, although the server has not ended the reply.
"""

import asyncio
import gc
import threading
import uuid
import weakref

import pytest

from drovik import (ChatMessage, CompletionModel, CompletionOptions, DrovikPeerClient, EmbeddingModel, Event,
                    HttpPeerClient, Memory, OpenAiCompatConfig, OpenAiCompatProvider, ProviderOptions,
                    SubWorkflowRequest, UpstashBackend, ValkeyCheckpointStore, WorkflowCheckpoint)
from mock_openai import MockOpenAI
from mock_upstash import UpstashMock
from redis_server import redis_server
from test_peer import Node

MSGS = [ChatMessage.user("hi")]


@pytest.fixture(scope="module")
def servers():
    with redis_server() as port:
        node = openai = upstash = None
        try:
            node, openai, upstash = Node(), MockOpenAI(), UpstashMock()
            yield {"grpc": node.grpc, "http": node.http, "openai": openai.url, "upstash": upstash.url,
                   "valkey": f"redis://127.0.0.1:{port}/?timeout=5&connect_timeout=10"}
        finally:
            for s in (upstash, openai):
                if s is not None:
                    s.close()
            if node is not None:
                node.stop()


def chat(cfg):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=cfg["openai"], model="m"))


def answered_hello(r):
    return r.content == "hello"


def doubled(r):
    return r.result_value() == {"doubled": 4, "node": "b"}


# Each gives the call that is made (anything it needs is built first) and the check of its result.
async def chat_call(cfg):
    return lambda: chat(cfg).complete(MSGS), answered_hello


async def structured_call(cfg):
    opts = CompletionOptions()
    opts.response_format = {"type": "json_schema", "json_schema": {"name": "r", "schema": {"type": "object"}}}
    return lambda: chat(cfg).complete(MSGS, opts), answered_hello


async def compatible_provider_call(cfg):
    config = OpenAiCompatConfig(provider_name="p", base_url=cfg["openai"], api_key="k", default_model="m")
    return lambda: OpenAiCompatProvider(config=config).complete(MSGS), answered_hello


async def embeddings_call(cfg):
    options = ProviderOptions(api_key="sk-test", base_url=cfg["openai"])
    return lambda: EmbeddingModel.openai(options=options).embed(["a", "b"]), lambda r: len(r.embeddings) == 2


async def stream_item_call(cfg):
    return lambda: chat(cfg).stream(MSGS).__anext__(), lambda r: r["delta"] == "Hel"


async def memory_call(cfg):
    return (lambda: Memory.local(UpstashBackend(cfg["upstash"], "tok")).add("e1", "some text", None),
            lambda r: r == "e1")


async def checkpoint_call(cfg):
    store = await ValkeyCheckpointStore.connect(cfg["valkey"])
    run_id = str(uuid.uuid4())

    async def stored(r):
        return r is None and (await store.load(run_id)).run_id == run_id
    return lambda: store.save(WorkflowCheckpoint("w", run_id=run_id)), stored


async def grpc_peer_call(cfg):
    client = await DrovikPeerClient.connect(cfg["grpc"], "node-a")
    return lambda: client.invoke_sub_workflow(SubWorkflowRequest("sub", ["double"], {"x": 2})), doubled


async def http_peer_call(cfg):
    req = SubWorkflowRequest("sub", ["double"], {"x": 2})
    return lambda: HttpPeerClient.new_http(cfg["http"], "node-a").invoke_sub_workflow(req), doubled


CALLS = {"chat": chat_call, "structured": structured_call, "compatible provider": compatible_provider_call,
         "embeddings": embeddings_call, "stream item": stream_item_call, "memory over HTTP": memory_call,
         "checkpoint over Valkey": checkpoint_call, "peer over gRPC": grpc_peer_call,
         "peer over HTTP/JSON": http_peer_call}


async def waiter(fut):
    return await fut


async def never_awaited(fut):
    del fut


async def coroutine_closed(fut):
    coro = waiter(fut)
    coro.send(None)  # suspended in the await of the future
    del fut
    coro.close()


async def task_let_go_of(fut):
    task = asyncio.ensure_future(waiter(fut))
    await asyncio.sleep(0)  # suspended in the await of the future
    del fut, task


DROPS = [never_awaited, coroutine_closed, task_let_go_of]


def watch(fut):
    """Records the future's outcome (holding nothing of it) and gives a weak reference to it."""
    outcome = []

    def done(f):
        if f.cancelled():
            outcome.append(("cancelled", None))
        elif f.exception() is not None:
            outcome.append(("raised", f.exception()))
        else:
            outcome.append(("result", f.result()))

    fut.add_done_callback(done)
    return outcome, weakref.ref(fut)


async def until(predicate, what):
    for i in range(1000):
        if predicate():
            return
        Event("drain")  # module code lets go of what engine threads released
        if i % 10 == 9:
            gc.collect()
        await asyncio.sleep(0.01)
    raise AssertionError(what)


@pytest.mark.parametrize("drop", DROPS)
@pytest.mark.parametrize("name", list(CALLS))
async def test_a_call_nobody_awaits_still_goes_to_its_end(servers, name, drop):
    call, check = await CALLS[name](servers)
    fut = call()
    outcome, ref = watch(fut)
    await drop(fut)
    del fut
    gc.collect()
    await until(lambda: outcome, "the call never ended")
    (kind, value), = outcome
    assert kind == "result", (kind, value)
    ok = check(value)
    assert (await ok if asyncio.iscoroutine(ok) else ok), value
    del value
    outcome.clear()
    await until(lambda: ref() is None, "the call's future is still held after its end")


class TwoPartStream:
    """Answers one streamed chat request on 127.0.0.1 with its head and one event, a second event once `release`
    is set, and then nothing more, holding the reply open; `closed` is set once the client has closed the
    connection."""

    EVENT = (b'data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,'
             b'"delta":{"role":"assistant","content":"%s"},"finish_reason":null}]}\n\n')

    def __init__(self):
        import socket
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/v1"
        self.release, self.closed = threading.Event(), threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _chunk(self, data):
        return b"%x\r\n%s\r\n" % (len(data), data)

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            head = b""
            while b"\r\n\r\n" not in head and (data := conn.recv(65536)):
                head += data
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                         + self._chunk(self.EVENT % b"one"))
            self.release.wait(30)
            conn.sendall(self._chunk(self.EVENT % b"two"))
            try:
                while conn.recv(65536):
                    pass
            except ConnectionResetError:  # closed with unread data: a reset, a close all the same
                pass
            self.closed.set()

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("drop", DROPS)
async def test_a_stream_let_go_of_mid_reply_hands_over_its_item_and_closes(drop):
    server = TwoPartStream()
    loop = asyncio.get_running_loop()
    try:
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url, model="m"))
        stream = model.stream(MSGS).__aiter__()
        assert (await stream.__anext__())["delta"] == "one"
        fut = stream.__anext__()  # waits for the second event
        outcome, _ = watch(fut)
        await drop(fut)
        del fut, stream, model
        gc.collect()
        server.release.set()
        await until(lambda: outcome, "the item on its way never arrived")
        (kind, value), = outcome
        assert kind == "result" and value["delta"] == "two", (kind, value)
        # Nothing holds the stream any more: its connection is closed, though the reply has not ended.
        assert await loop.run_in_executor(None, server.closed.wait, 10), "the connection is still open"
    finally:
        server.release.set()
        server.close()
