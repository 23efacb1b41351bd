"""Blocking model wrappers: synchronous calls on the dedicated run time, with the interpreter lock released.

The mock server runs on Python threads of this very process, so every successful blocking call also shows that
the interpreter lock was released while the call waited."""
import os
import signal
import socket
import threading

import pytest

import drovik
from drovik import (
    BlockingCompletionModel,
    BlockingEmbeddingModel,
    ChatMessage,
    CompletionModel,
    CompletionOptions,
    EmbeddingModel,
    ProviderOptions,
)
from mock_openai import MockOpenAI, Reply

MSGS = [ChatMessage.user("hi")]


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def completion(srv):
    return CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url, model="gpt-b"))


def thread_names():
    names = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass
    return names


def test_blocking_complete(srv):
    b = BlockingCompletionModel(completion(srv))
    assert b.model_id == "gpt-b"
    assert repr(b) == "BlockingCompletionModel(model_id='gpt-b')"
    srv.push(Reply.chat("sync answer"))
    resp = b.complete(MSGS, CompletionOptions(max_tokens=9))
    assert resp.content == "sync answer"
    assert srv.last_body["max_completion_tokens"] == 9
    assert "drovik-blocking" in thread_names()


def test_blocking_wraps_decorated_models(srv):
    srv.push(Reply.error(500))
    retry = drovik.RetryConfig(max_retries=1, initial_delay_ms=1, jitter=False)
    b = BlockingCompletionModel(completion(srv).with_retry(retry))
    assert b.complete(MSGS).content == "hello"
    assert len(srv.requests) == 2


@pytest.mark.parametrize(
    "reply, exc",
    [(Reply.error(401, "bad key"), ValueError), (Reply.error(502), RuntimeError)],
)
def test_blocking_failures_raise_builtin_exceptions(srv, reply, exc):
    srv.push(reply)
    with pytest.raises(exc) as info:
        BlockingCompletionModel(completion(srv)).complete(MSGS)
    assert type(info.value) is exc


def test_argument_checks(srv):
    # Refused in the words of the other model wrappers.
    with pytest.raises(TypeError, match="^argument 'model': 'EmbeddingModel' object is not an instance of "
                                        "'CompletionModel'$"):
        BlockingCompletionModel(EmbeddingModel())
    with pytest.raises(TypeError, match="^argument 'model': 'CompletionModel' object is not an instance of "
                                        "'EmbeddingModel'$"):
        BlockingEmbeddingModel(CompletionModel())
    b = BlockingCompletionModel(completion(srv))
    with pytest.raises(TypeError, match="messages"):
        b.complete("hi")
    with pytest.raises(TypeError, match="options"):
        b.complete(MSGS, {"max_tokens": 3})
    assert srv.requests == []


def test_concurrent_threads_each_get_their_answer(srv):
    b = BlockingCompletionModel(completion(srv))
    results = {}

    def call(i):
        results[i] = b.complete([ChatMessage.user(f"q{i}")]).content

    threads = [threading.Thread(target=call, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == {i: "hello" for i in range(6)}


async def test_refused_inside_a_running_event_loop(srv):
    b = BlockingCompletionModel(completion(srv))
    with pytest.raises(RuntimeError, match="event loop is running"):
        b.complete(MSGS)
    e = BlockingEmbeddingModel(EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url)))
    with pytest.raises(RuntimeError, match="event loop is running"):
        e.embed(["x"])
    assert srv.requests == []


def test_python_subclass_needs_an_event_loop():
    class Sub(CompletionModel):
        async def complete(self, messages, options=None):
            return {"model": "s", "metadata": {}}

    b = BlockingCompletionModel(Sub())
    assert b.model_id == "subclass"
    with pytest.raises(RuntimeError, match="^subclass error: dispatch setup failed: RuntimeError: no running event loop"):
        b.complete(MSGS)


def test_blocking_embed(srv):
    e = BlockingEmbeddingModel(EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url),
                                                     dimensions=3))
    assert (e.model_id, e.dimensions) == ("text-embedding-3-small", 3)
    assert repr(e) == "BlockingEmbeddingModel(model_id='text-embedding-3-small', dimensions=3)"
    resp = e.embed(["a", "b"])
    assert len(resp.embeddings) == 2
    with pytest.raises(TypeError, match="texts"):
        e.embed("a")
    srv.push(Reply.error(401))
    with pytest.raises(ValueError):
        e.embed(["a"])


def test_embedding_subclass_without_inner_model_is_refused_at_construction():
    class Sub(EmbeddingModel):
        async def embed(self, texts):
            return {}

    with pytest.raises(ValueError, match="^BlockingEmbeddingModel: source EmbeddingModel has no inner provider$"):
        BlockingEmbeddingModel(Sub())


@pytest.mark.parametrize("cls", [drovik.BlockingCompletionModel, drovik.BlockingEmbeddingModel])
def test_the_wrappers_say_they_are_for_code_outside_the_run_time(cls):
    doc = " ".join(cls.__doc__.split())
    assert "outside the run time" in doc and "async def" in doc
    assert "cannot start a run time from within a run time" in doc


class _StalledReply:
    """A loopback server that takes one request and answers it only after the client has stayed for `patience`
    seconds: it records whether the client went away first."""

    def __init__(self, patience):
        self.patience = patience
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/v1"
        self.abandoned = threading.Event()
        self.answered = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(self.patience)
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            try:
                while conn.recv(65536):  # the client sends nothing more: an empty read is its going away
                    pass
                self.abandoned.set()
                return
            except socket.timeout:
                pass
            body = b'{"model": "m", "choices": [], "data": []}'
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
            self.answered.set()

    def close(self):
        self.sock.close()
        self.thread.join(self.patience + 5)


class _Interrupted(Exception):
    pass


@pytest.mark.parametrize("call", [
    lambda url: BlockingCompletionModel(CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url)))
    .complete(MSGS),
    lambda url: BlockingEmbeddingModel(EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=url)))
    .embed(["x"]),
], ids=["complete", "embed"])
def test_a_signal_handler_that_raises_ends_a_blocked_call(call):
    # What Ctrl-C does to a blocking call that waits for a stalled service: the handler's exception is raised at
    # once and the request is given up (its connection closed), instead of both waiting for the reply.
    srv = _StalledReply(patience=30)
    previous = signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(_Interrupted()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(_Interrupted):
            call(srv.url)
        assert srv.abandoned.wait(10) and not srv.answered.is_set()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        srv.close()
