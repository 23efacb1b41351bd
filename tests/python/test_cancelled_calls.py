"""A cancelled call gives back everything it opened.

Each case is one awaitable that opens a connection or a file (peer clients over gRPC and HTTP/JSON, the peer server's
listener, model calls over HTTP, the Valkey, SQLite, JSON-lines and file stores, model-cache downloads). A child interpreter makes the
call once to the end (shared pools that start on first use start then), makes a warm-up round of cancelled
calls, counts its descriptors (/proc/self/fd) and threads, makes two more rounds of calls cancelled after a
random 0.1 to 2 ms (and a few later), and counts again once what it let go of has been closed. Nothing may be
left over: a cancelled call that kept a socket, an event descriptor or a thread shows up as growth (gRPC's own
thread pools and the run time's workers, which grow on demand up to bounds of their own, are counted apart).

The servers run outside the child: the peer node in a process of its own, the model and hub mocks and
redis-server in this one.
"""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from mock_hub import MockHub
from mock_openai import MockOpenAI
from redis_server import redis_server
from test_peer import Node, child_env

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import asyncio, gc, json, os, random, sys, time, uuid
sys.path.insert(0, sys.argv[3])
from drovik import *

case, cfg = sys.argv[1], json.loads(sys.argv[2])
work = cfg["dir"]
rng = random.Random(7)
counter = iter(range(10**9))
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + bytes(40)


# Pools that grow on demand, each up to a bound of its own, are counted apart: gRPC's (its executor to twice the
# processors) and the run time's workers (one per processor, started as work first needs them, and a stand-in per
# worker blocked in place): (descriptors, this system's and Python's other threads, gRPC's threads, workers).
GRPC_POOLS = ("default-executo", "event_engine", "nexting_thread", "grpc_global_tim", "resolver-execut",
              "timer_manager", "grpc")


def counts():
    ours = grpc = workers = 0
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/comm") as f:
                name = f.read().strip()
        except OSError:  # ended meanwhile
            continue
        if name.startswith(GRPC_POOLS):
            grpc += 1
        elif name == "drovik-worker":
            workers += 1
        else:
            ours += 1
    return len(os.listdir("/proc/self/fd")), ours, grpc, workers


def checkpoint():
    return WorkflowCheckpoint("w", run_id=str(uuid.uuid4()))


def openai_options():
    return ProviderOptions(api_key="sk-test", base_url=cfg["openai"], model="gpt-mock")


async def consume(stream):
    return [c async for c in stream]


async def make(case):
    # Returns the call that is made over and over; anything built once for it is built here.
    if case == "DrovikPeerClient.connect":
        return lambda: DrovikPeerClient.connect(cfg["grpc"], "node-a")
    if case == "DrovikPeerClient.invoke_sub_workflow":
        client = await DrovikPeerClient.connect(cfg["grpc"], "node-a")
        req = SubWorkflowRequest("sub", ["double"], {"x": 2})
        return lambda: client.invoke_sub_workflow(req)
    if case == "DrovikPeerClient.release_session_ref":
        client = await DrovikPeerClient.connect(cfg["grpc"], "node-a")
        return lambda: client.release_session_ref(str(uuid.uuid4()))
    if case == "DrovikPeerServer.serve":
        return lambda: DrovikPeerServer("node-s").serve("127.0.0.1:0")
    if case == "HttpPeerClient.invoke_sub_workflow":
        req = SubWorkflowRequest("sub", ["double"], {"x": 2})
        return lambda: HttpPeerClient.new_http(cfg["http"], "node-a").invoke_sub_workflow(req)
    if case == "CompletionModel.complete":
        model = CompletionModel.openai(options=openai_options())
        return lambda: model.complete([ChatMessage.user("hi")])
    if case == "CompletionModel.stream":
        model = CompletionModel.openai(options=openai_options())
        return lambda: consume(model.stream([ChatMessage.user("hi")]))
    if case == "EmbeddingModel.embed":
        model = EmbeddingModel.openai(options=openai_options())
        return lambda: model.embed(["hi"])
    if case == "ValkeyCheckpointStore.connect":
        return lambda: ValkeyCheckpointStore.connect(cfg["valkey"])
    if case == "ValkeyCheckpointStore.save":
        store = await ValkeyCheckpointStore.connect(cfg["valkey"])
        return lambda: store.save(checkpoint())
    if case == "ValkeyBackend.add":
        memory = Memory.local(ValkeyBackend(cfg["valkey"]))
        return lambda: memory.add(f"e{next(counter)}", "some text", None)
    if case == "FileCheckpointStore.save":
        store = FileCheckpointStore(os.path.join(work, "cp.db"))
        return lambda: store.save(checkpoint())
    if case == "FileCheckpointStore.list":
        store = FileCheckpointStore(os.path.join(work, "cp.db"))
        await store.save(checkpoint())
        return lambda: store.list()
    if case == "JsonlBackend.create":
        return lambda: JsonlBackend.create(os.path.join(work, f"m{next(counter)}.jsonl"))
    if case == "JsonlBackend.add":
        memory = Memory.local(await JsonlBackend.create(os.path.join(work, "mem.jsonl")))
        return lambda: memory.add(f"e{next(counter)}", "some text", None)
    if case == "ContentStore.put":
        store = ContentStore.local_file(os.path.join(work, "content"))
        return lambda: store.put(PNG)
    if case == "ModelCache.download":
        # A cache of its own per call, so that every call goes to the hub.
        return lambda: ModelCache.with_dir(os.path.join(work, f"c{next(counter)}")).download("org/tiny", "w.bin")
    raise SystemExit("unknown case " + case)


async def cancelled_round(call, n):
    for i in range(n):
        task = asyncio.ensure_future(call())
        # Mostly within the first 2 ms, where a call is opening what it needs; a few later.
        await asyncio.sleep(rng.uniform(0.0001, 0.002) if i % 10 else rng.uniform(0.002, 0.03))
        task.cancel()
        try:
            await task
        except BaseException:
            pass


async def quiet():
    # What was let go of is closed on other threads: wait until the counts stop falling.
    last, still = counts(), 0
    deadline = time.monotonic() + 10
    while still < 5 and time.monotonic() < deadline:
        gc.collect()
        await asyncio.sleep(0.05)
        now = counts()
        still = still + 1 if now == last else 0
        last = now
    return last


async def settled_at_most(limit):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        gc.collect()
        now = counts()
        if now[0] <= limit[0] + 2 and now[1] <= limit[1]:
            return now
        await asyncio.sleep(0.05)
    return counts()


async def whole(call):
    # A call made to its end; serving only ends when cancelled, so it is given a while first.
    if case != "DrovikPeerServer.serve":
        return await call()
    task = asyncio.ensure_future(call())
    await asyncio.sleep(0.3)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass


async def main():
    n = cfg["n"]
    call = await make(case)
    await whole(call)
    await cancelled_round(call, n)
    before = await quiet()
    for _ in range(2):
        await cancelled_round(call, n)
    after = await settled_at_most(before)
    await whole(call)  # the object still works after its cancelled calls
    print(json.dumps({"before": before, "after": after}))


asyncio.run(main())
"""

CASES = [
    "DrovikPeerClient.connect",
    "DrovikPeerClient.invoke_sub_workflow",
    "DrovikPeerClient.release_session_ref",
    "DrovikPeerServer.serve",
    "HttpPeerClient.invoke_sub_workflow",
    "CompletionModel.complete",
    "CompletionModel.stream",
    "EmbeddingModel.embed",
    "ValkeyCheckpointStore.connect",
    "ValkeyCheckpointStore.save",
    "ValkeyBackend.add",
    "FileCheckpointStore.save",
    "FileCheckpointStore.list",
    "JsonlBackend.create",
    "JsonlBackend.add",
    "ContentStore.put",
    "ModelCache.download",
]


@pytest.fixture(scope="module")
def servers():
    with redis_server("--maxclients", "10000") as port:
        node = openai = hub = None
        try:
            node = Node()
            openai = MockOpenAI()
            hub = MockHub("org/tiny")
            hub.files["w.bin"] = bytes(range(256)) * 64
            yield {"grpc": node.grpc, "http": node.http, "openai": openai.url, "hub": hub.url,
                   "valkey": f"redis://127.0.0.1:{port}/?timeout=5&connect_timeout=10"}
        finally:
            for s in (hub, openai):
                if s is not None:
                    s.close()
            if node is not None:
                node.stop()


@pytest.mark.parametrize("case", CASES)
def test_cancelled_calls_leave_no_descriptor_or_thread_behind(servers, case, tmp_path):
    cfg = dict(servers, dir=str(tmp_path), n=150)
    env = child_env(HF_ENDPOINT=servers["hub"], HF_HOME=str(tmp_path / "hf"))
    env.pop("HF_TOKEN", None)
    env.pop("HF_HUB_CACHE", None)
    proc = subprocess.run([sys.executable, "-c", CHILD, case, json.dumps(cfg), str(HERE)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    (fds_before, ours_before, _, _), (fds_after, ours_after, grpc_after, workers_after) = out["before"], out["after"]
    # An HTTP client keeps at most one idle connection to the server for its next call, which may or may not be
    # open at either count: a slack of two descriptors, where a leak grows with the number of calls.
    assert fds_after <= fds_before + 2 and ours_after <= ours_before, out
    assert grpc_after <= 4 * os.cpu_count() + 8, out
    assert workers_after <= 2 * max(2, len(os.sched_getaffinity(0))), out


# ---- a cancelled model call closes its connection at once ----------------------------------------------------


class HoldingServer:
    """Takes one connection at a time on 127.0.0.1, reads a request's head and holds the reply open: with `answer`,
    after a head (and, for a stream, one event) has gone out. `arrived` is set once the request is in (and the
    answer out), `closed` once the client has closed the connection."""

    SSE = (b'data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,'
           b'"delta":{"role":"assistant","content":"he"},"finish_reason":null}]}\n\n')

    def __init__(self, answer):
        import socket
        import threading
        self.answer, self.listener = answer, socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/v1"
        self.arrived, self.closed = threading.Event(), threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            head = b""
            while b"\r\n\r\n" not in head and (data := conn.recv(65536)):
                head += data
            if self.answer:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                             + b"%x\r\n%s\r\n" % (len(self.SSE), self.SSE))
            self.arrived.set()
            try:
                while conn.recv(65536):
                    pass
            except ConnectionResetError:  # closed with unread data: a reset, a close all the same
                pass
            self.closed.set()

    def close(self):
        self.listener.close()


def model_call(kind, url):
    from drovik import ChatMessage, CompletionModel, CompletionOptions, EmbeddingModel, ProviderOptions
    options = ProviderOptions(api_key="sk-test", base_url=url, model="m")
    chat = CompletionModel.openai(options=options)
    messages = [ChatMessage.user("hi")]
    if kind == "chat":
        return chat.complete(messages)
    if kind == "structured":
        opts = CompletionOptions()
        opts.response_format = {"type": "json_schema", "json_schema": {"name": "r", "schema": {"type": "object"}}}
        return chat.complete(messages, opts)
    if kind == "embeddings":
        return EmbeddingModel.openai(options=options).embed(["hi"])

    async def consume():
        return [c async for c in chat.stream(messages)]
    return consume()


@pytest.mark.parametrize("kind, answer", [("chat", False), ("structured", False), ("embeddings", False),
                                          ("stream", False), ("stream", True)],
                         ids=["chat", "structured", "embeddings", "stream before its head", "stream mid-body"])
async def test_a_cancelled_model_call_closes_its_connection_without_a_collection(kind, answer):
    import asyncio
    import gc
    server = HoldingServer(answer)
    loop = asyncio.get_running_loop()
    # With the collector off, a transfer that only a reference cycle's collection would end stays open.
    gc.disable()
    try:
        task = asyncio.ensure_future(model_call(kind, server.url))
        assert await loop.run_in_executor(None, server.arrived.wait, 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await loop.run_in_executor(None, server.closed.wait, 10), "the connection is still open"
    finally:
        gc.enable()
        server.close()
