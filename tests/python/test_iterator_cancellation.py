"""The module's async iterators under cancellation: an `__anext__` whose awaitable is cancelled after it took an
item (the item on its way to Python, not yet handed over) gives the item back, so that the next `__anext__` returns
it; reading with a deadline per step (`asyncio.wait_for(it.__anext__(), ...)`) loses nothing and keeps the order."""

import asyncio
import gc
import pathlib
import sys

import pytest

from drovik import (
    ChatMessage,
    CompletionModel,
    CompletionOptions,
    ContentHandle,
    ContentKind,
    ContentStore,
    Event,
    LlamaCppOptions,
    LlamaCppProvider,
    MiddlewareStack,
    NoopUsageEmitter,
    PipelineBuilder,
    ProviderOptions,
    RetryConfig,
    Stage,
    StartEvent,
    StopEvent,
    UsageRecordingCompletionModel,
    Workflow,
    step,
)
from mock_openai import MockOpenAI, Reply

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))
from tiny_gguf import write_tiny_llama  # noqa: E402

N = 150


async def read_cancelling(it, key):
    """Reads `it` to its end, cancelling each `__anext__` after the first one turn of the loop after it was made:
    many of them are cancelled while their item is already on its way to Python. (The first is left alone: a
    completion stream cancelled while it opens has lost its request.)"""
    got = [key(await it.__anext__())]
    while True:
        fut = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0)
        fut.cancel()
        try:
            got.append(key(await fut))
        except asyncio.CancelledError:
            continue
        except StopAsyncIteration:
            return got


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def chat_model(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url, model="gpt-4.1"))


async def completion_stream(srv, wrapped):
    deltas = [f"{i}," for i in range(N)]
    srv.push(Reply.stream(deltas))
    model = chat_model(srv)
    if wrapped:
        model = UsageRecordingCompletionModel(model.with_retry(RetryConfig(max_retries=1)), NoopUsageEmitter(),
                                              "openai").as_model()
    # The last chunk carries the finish reason and no text.
    return model.stream([ChatMessage.user("hi")]), (lambda c: c.get("delta")), deltas + [None]


async def byte_stream(srv):
    async def chunks():
        for i in range(N):
            yield bytes([i])

    async def fetch_stream(handle):
        return chunks()

    async def unused(*args):
        raise AssertionError("not called")

    store = ContentStore.custom(put=unused, resolve=unused, fetch_bytes=unused, fetch_stream=fetch_stream)
    it = await store.fetch_stream(ContentHandle("x", ContentKind.Other))
    return it, (lambda b: b), [bytes([i]) for i in range(N)]


@step
async def writes_events(ctx, ev: StartEvent) -> StopEvent:
    for i in range(N):
        ctx.write_event_to_stream(Event("n", i=i))
    return StopEvent(result="done")


async def workflow_stream(srv):
    handler = await Workflow("w", [writes_events]).run()
    numbers = lambda e: e.i if e.event_type == "n" else e.event_type  # noqa: E731
    return handler.stream_events(), numbers, None


async def pipeline_stream(srv):
    handler = await PipelineBuilder("p").stage(Stage("a", Workflow("w", [writes_events]))).build().start()
    # The key holds the handler for the test's length: a pipeline whose handler is dropped is aborted, and the end
    # of the run, not the handler's release, ends its stream.
    numbers = lambda e, _held=handler: e.event.i if e.event.event_type == "n" else None  # noqa: E731
    return handler.stream_events(), numbers, None


async def llama_cpp_stream(srv, model_file, cleanup):
    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=str(model_file)))
    cleanup.append(provider.unload)  # the process's one loaded model goes back when the test ends
    prompt, opts = [ChatMessage.user("the tiny model")], CompletionOptions(max_tokens=60, temperature=0.0)
    want = [c.delta async for c in provider.stream_chunks(prompt, opts)]
    return provider.stream_chunks(prompt, opts), (lambda c: c.delta), want


CASES = {
    "completion stream": lambda srv, f, c: completion_stream(srv, wrapped=False),
    "completion stream through retry and usage recording": lambda srv, f, c: completion_stream(srv, wrapped=True),
    "content byte stream": lambda srv, f, c: byte_stream(srv),
    "workflow event stream": lambda srv, f, c: workflow_stream(srv),
    "pipeline event stream": lambda srv, f, c: pipeline_stream(srv),
    "llama.cpp chunk stream": llama_cpp_stream,
}


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    return write_tiny_llama(tmp_path_factory.mktemp("gguf") / "tiny.gguf")


@pytest.mark.parametrize("case", CASES)
async def test_a_cancelled_anext_gives_its_item_back(srv, model_file, case):
    cleanup = []
    try:
        it, key, want = await CASES[case](srv, model_file, cleanup)
        got = await read_cancelling(it, key)
        if want is None:
            # The event streams: every number once, in order (the run's other events around them).
            got = [g for g in got if isinstance(g, int)]
            want = list(range(N))
        assert got == want
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    finally:
        for undo in cleanup:
            await undo()


async def test_concurrent_anext_calls_keep_their_order_when_some_are_cancelled(srv):
    # Calls are served in the order they were made, also when a call before them was cancelled while it still
    # waited for its turn: the items the remaining calls get are consecutive and in order.
    it, key, want = await completion_stream(srv, wrapped=False)
    got = [key(await it.__anext__())]
    ended = False
    while not ended:
        futs = [it.__anext__() for _ in range(5)]
        await asyncio.sleep(0)
        for f in futs[::2]:
            f.cancel()
        for f in futs:
            try:
                got.append(key(await f))
            except asyncio.CancelledError:
                pass
            except StopAsyncIteration:
                ended = True
    assert got == want


class GatedStream(CompletionModel):
    """A model written in Python whose stream() yields an item each time the test opens its gate, and tells when it
    waits there and how it ended."""

    def __init__(self):
        super().__init__(model_id="gated")
        self.gate = asyncio.Event()
        self.waiting = asyncio.Event()
        self.ended = None

    async def stream(self, messages, on_chunk=None, options=None):
        try:
            for i in range(3):
                self.waiting.set()
                await self.gate.wait()
                self.gate.clear()
                self.waiting.clear()
                yield str(i)
            self.ended = "end"
        except BaseException as e:
            self.ended = type(e).__name__
            raise


@pytest.mark.parametrize("wrap", [
    lambda m: m.with_retry(),
    lambda m: UsageRecordingCompletionModel(m, NoopUsageEmitter(), "python").as_model(),
    lambda m: MiddlewareStack().with_cache().apply(m),
], ids=["retry", "usage recording", "middleware stack"])
async def test_a_cancelled_anext_leaves_a_python_models_stream_running(wrap):
    # The engine reads a Python model's stream through a wrapper: an `__anext__` cancelled while the model works on
    # its next item does not cancel the model's stream (which would end it for good); the next `__anext__` gets that
    # item.
    model = GatedStream()
    it = wrap(model).stream([ChatMessage.user("hi")])
    got = []
    for _ in range(3):
        fut = asyncio.ensure_future(it.__anext__())
        await asyncio.wait_for(model.waiting.wait(), 30)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        model.gate.set()
        got.append((await asyncio.wait_for(it.__anext__(), 30)).get("delta"))
    assert got == ["0", "1", "2"]
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert model.ended == "end"

    # A stream let go of while the model works on an item stops the model's stream.
    model = GatedStream()
    it = wrap(model).stream([ChatMessage.user("hi")])
    fut = asyncio.ensure_future(it.__anext__())
    await asyncio.wait_for(model.waiting.wait(), 30)
    fut.cancel()
    del it, fut
    gc.collect()
    for _ in range(3000):  # the engine lets go of the stream on its own threads
        if model.ended:
            break
        await asyncio.sleep(0.01)
    assert model.ended == "CancelledError"
