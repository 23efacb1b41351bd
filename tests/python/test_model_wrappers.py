"""Model wrappers (retry, cache, fallback, usage recording), middleware and their settings classes, against a
local OpenAI-format server."""

import asyncio
import contextvars
import pickle
import uuid

import pytest

import drovik
from drovik import (
    CacheConfig,
    CacheMiddleware,
    CacheStrategy,
    CachedCompletionModel,
    ChatMessage,
    CompletionModel,
    CompletionOptions,
    CompletionResponse,
    EmbeddingModel,
    FallbackModel,
    Middleware,
    MiddlewareStack,
    NoopUsageEmitter,
    ProviderOptions,
    RetryCompletionModel,
    RetryConfig,
    RetryEmbeddingModel,
    RetryMiddleware,
    RetryStack,
    UsageEmitter,
    UsageRecordingCompletionModel,
    UsageRecordingEmbeddingModel,
)
from drovik import StopEvent, Workflow, step
from mock_openai import MockOpenAI, Reply, embedding_body

FAST = dict(initial_delay_ms=1, max_delay_ms=2, jitter=False)


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


@pytest.fixture
def backup():
    with MockOpenAI() as s:
        yield s


def openai(server, model="gpt-mock"):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url, model=model))


def embedder(server):
    return EmbeddingModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url), dimensions=3)


def user(text="hi"):
    return [ChatMessage.user(text)]


def chat_requests(server):
    return [r for r in server.requests if r["path"].endswith("/chat/completions")]


class Counting(UsageEmitter):
    def __init__(self):
        super().__init__()
        self.events = []

    def emit(self, event):
        self.events.append(event)


async def collect(stream):
    text = ""
    async for chunk in stream:
        text += chunk.get("delta") or ""
    return text


# ---- settings classes ------------------------------------------------------------------------------------------


def test_retry_config_defaults_fields_and_argument_errors():
    c = RetryConfig()
    assert (c.max_retries, c.initial_delay_ms, c.max_delay_ms, c.honor_retry_after, c.jitter) == (
        3, 1000, 30000, True, True)
    assert repr(c) == "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    c.max_retries = 0
    c.jitter = False
    assert (c.max_retries, c.jitter) == (0, False)
    with pytest.raises(TypeError):
        RetryConfig(5)  # keyword-only
    with pytest.raises(OverflowError):
        RetryConfig(max_retries=-1)
    with pytest.raises(OverflowError):
        RetryConfig(max_retries=2**32)
    with pytest.raises(TypeError, match="jitter"):
        RetryConfig(jitter=1)
    with pytest.raises(TypeError, match="max_delay_ms"):
        RetryConfig(max_delay_ms="5")
    with pytest.raises(TypeError):
        class Sub(RetryConfig):
            pass


def test_cache_config_and_strategy_members():
    c = CacheConfig()
    assert repr(c) == "CacheConfig(strategy=ContentHash, ttl_seconds=300, max_entries=1000)"
    assert c.strategy is CacheStrategy.ContentHash
    assert c.strategy == CacheStrategy.ContentHash and c.strategy == 1 and c.strategy != 2
    off = CacheConfig(strategy=CacheStrategy.Off, ttl_seconds=0, max_entries=0)
    assert repr(off) == "CacheConfig(strategy=None, ttl_seconds=0, max_entries=0)"
    off.strategy = CacheStrategy.Auto
    assert off.strategy is CacheStrategy.Auto
    assert [int(m) for m in (CacheStrategy.Off, CacheStrategy.ContentHash, CacheStrategy.AnthropicEphemeral,
                             CacheStrategy.Auto)] == [0, 1, 2, 3]
    assert repr(CacheStrategy.AnthropicEphemeral) == "CacheStrategy.AnthropicEphemeral"
    assert CacheStrategy.Off is CacheStrategy.Off
    with pytest.raises(TypeError):
        CacheStrategy.Off < CacheStrategy.Auto
    with pytest.raises(TypeError):
        {CacheStrategy.Off}
    with pytest.raises(TypeError):
        CacheStrategy(1)
    with pytest.raises(TypeError, match="strategy"):
        CacheConfig(strategy=1)
    with pytest.raises(TypeError, match="^argument 'v': 'None' is not an instance of 'CacheStrategy'$"):
        off.strategy = None


@pytest.mark.parametrize(
    "scopes, call, expect",
    [
        ({}, None, 3),
        ({"provider": 5}, None, 5),
        ({"provider": 5, "step": 0}, None, 0),  # the nearest scope wins whole, even with zero retries
        ({"pipeline": 4, "workflow": 2}, None, 2),
        ({"provider": 5}, 9, 9),
    ],
)
def test_retry_stack_resolution(scopes, call, expect):
    stack = RetryStack(**{k: RetryConfig(max_retries=v) for k, v in scopes.items()})
    resolved = stack.resolve(None if call is None else RetryConfig(max_retries=call))
    assert resolved.max_retries == expect


def test_retry_stack_copies_and_repr():
    given = RetryConfig(max_retries=4)
    stack = RetryStack(pipeline=given)
    given.max_retries = 1
    assert stack.resolve().max_retries == 4
    out = stack.resolve()
    out.max_retries = 7
    assert stack.pipeline.max_retries == 4
    assert repr(stack) == "RetryStack(provider=false, pipeline=true, workflow=false, step=false)"
    stack.step = RetryConfig(max_retries=0)
    assert stack.resolve().max_retries == 0
    stack.step = None
    assert stack.step is None
    with pytest.raises(TypeError, match="provider"):
        RetryStack(provider=3)
    with pytest.raises(TypeError, match="call"):
        stack.resolve(call="x")


# ---- retry -----------------------------------------------------------------------------------------------------


async def test_retry_gives_up_on_permanent_failures_and_retries_transient_ones(srv):
    model = RetryCompletionModel(openai(srv), RetryConfig(max_retries=2, **FAST))
    srv.push(Reply.error(401, "bad key"))
    with pytest.raises(ValueError):
        await model.complete(user())
    assert len(chat_requests(srv)) == 1

    srv.push(*[Reply.error(503, "down")] * 3)
    with pytest.raises(RuntimeError, match="503"):
        await model.complete(user())
    assert len(chat_requests(srv)) == 1 + 3

    srv.push(Reply.error(429, "slow down", headers={"retry-after": "0"}), Reply.chat("finally"))
    resp = await model.complete(user())
    assert resp.content == "finally"
    assert len(chat_requests(srv)) == 4 + 2


async def test_retry_defaults_and_stream_opening(srv):
    assert repr(RetryCompletionModel(openai(srv))) == "RetryCompletionModel(model_id='gpt-mock')"
    for wrapper in (RetryCompletionModel(openai(srv, "m-1")), CachedCompletionModel(openai(srv, "m-1"))):
        assert wrapper.model_id == "m-1"  # asked of the wrapped model
        with pytest.raises(AttributeError):
            wrapper.model_id = "other"
    model = RetryCompletionModel(openai(srv), RetryConfig(**FAST))
    srv.push(Reply.error(502), Reply.stream(["a", "b"]))
    assert await collect(model.stream(user())) == "ab"
    assert len(chat_requests(srv)) == 2
    got = []
    srv.push(Reply.error(500))
    assert await model.stream(user(), on_chunk=lambda c: got.append(c.get("delta"))) is None
    assert "".join(d for d in got if d) == "Hello!"


async def test_on_chunk_that_raises_ends_the_stream(srv):
    seen = []

    def on_chunk(chunk):
        seen.append(chunk)
        raise ZeroDivisionError("stop here")

    model = RetryCompletionModel(openai(srv), RetryConfig(**FAST))
    srv.push(Reply.stream(["a", "b", "c"]))
    with pytest.raises(ZeroDivisionError, match="stop here"):
        await model.stream(user(), on_chunk=on_chunk)
    assert len(seen) == 1
    assert len(chat_requests(srv)) == 1


async def test_cancelling_the_call_stops_the_retry_loop(srv):
    model = RetryCompletionModel(openai(srv), RetryConfig(initial_delay_ms=300, max_delay_ms=300, jitter=False))
    srv.push(*[Reply.error(503)] * 4)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(model.complete(user()), 0.1)
    await asyncio.sleep(0.8)
    # The back-off sleep was cancelled with the awaitable: no attempt follows it.
    assert len(chat_requests(srv)) <= 1


HUGE = 2**64 - 1


@pytest.mark.parametrize("call", ["complete", "stream", "with_retry", "stack", "embed"])
@pytest.mark.parametrize("delay", ["retry-after", "back-off"])
async def test_a_wait_beyond_the_clocks_range_is_no_immediate_retry(srv, call, delay):
    """Without a cap, a huge retry-after (or back-off) waits as long as the clock can count; it never wraps round
    to a wait in the past that would send the next attempt at once."""
    if delay == "retry-after":
        cfg = RetryConfig(max_retries=3, initial_delay_ms=1, max_delay_ms=HUGE, jitter=False)
        srv.push(*[Reply.error(429, headers={"Retry-After": "99999999999999999"})] * 4)
    else:
        cfg = RetryConfig(max_retries=3, initial_delay_ms=HUGE // 2, max_delay_ms=HUGE, jitter=True)
        srv.push(*[Reply.error(503)] * 4)
    if call == "embed":
        awaitable = RetryEmbeddingModel(embedder(srv), cfg).embed(["a"])
    elif call == "stream":
        awaitable = RetryCompletionModel(openai(srv), cfg).stream(user(), on_chunk=lambda c: None)
    elif call == "with_retry":
        awaitable = openai(srv).with_retry(cfg).complete(user())
    elif call == "stack":
        awaitable = MiddlewareStack().with_retry(cfg).apply(openai(srv)).complete(user())
    else:
        awaitable = RetryCompletionModel(openai(srv), cfg).complete(user())
    task = asyncio.ensure_future(awaitable)
    while not srv.requests:
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.3)
    assert not task.done()
    assert len(srv.requests) == 1
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_retry_logs_a_warning_per_retry(python_child, tmp_path):
    code = f"""
import asyncio, sys
sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
from mock_openai import MockOpenAI, Reply
from drovik import CompletionModel, ProviderOptions, RetryCompletionModel, RetryConfig, ChatMessage
with MockOpenAI() as srv:
    srv.push(Reply.error(503), Reply.error(503))
    m = RetryCompletionModel(CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url)),
                             RetryConfig(max_retries=2, initial_delay_ms=3, max_delay_ms=4, jitter=False))
    async def main():
        return await m.complete([ChatMessage.user("x")])
    print(asyncio.run(main()).content)
"""
    proc = python_child(code, env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    assert proc.stdout.strip() == "hello"
    lines = [line for line in proc.stderr.splitlines() if "drovik_llm::retry" in line]
    assert len(lines) == 2
    assert "retrying after 3ms, attempt 1/2" in lines[0]
    assert "retrying after 4ms, attempt 2/2" in lines[1]


class PySubclassModel(CompletionModel):
    def __init__(self):
        super().__init__(model_id="py-model")
        self.calls = 0

    async def complete(self, messages, options=None):
        self.calls += 1
        raise KeyError("bug in user code")


async def test_retry_repeats_a_python_subclass_failure():
    inner = PySubclassModel()
    model = RetryCompletionModel(inner, RetryConfig(**FAST))
    with pytest.raises(RuntimeError, match=r"^subclass error: subclass complete\(\) raised: KeyError: 'bug in user code'$"):
        await model.complete(user())
    assert inner.calls == 1 + 3


async def test_retry_embedding_model(srv):
    model = RetryEmbeddingModel(embedder(srv), RetryConfig(**FAST))
    assert repr(model) == "RetryEmbeddingModel(model_id='text-embedding-3-small', dimensions=3)"
    srv.push(Reply.error(503))
    resp = await model.embed(["a", "b"])
    assert len(resp.embeddings) == 2
    assert len(srv.requests) == 2

    class PyEmbed(EmbeddingModel):
        async def embed(self, texts):
            return {"embeddings": [[0.0]], "model": "x", "metadata": {}}

    with pytest.raises(ValueError, match="RetryEmbeddingModel: source EmbeddingModel has no inner provider"):
        RetryEmbeddingModel(PyEmbed())
    with pytest.raises(TypeError, match="model"):
        RetryEmbeddingModel(openai(srv))


# ---- cache -----------------------------------------------------------------------------------------------------


async def test_cache_serves_repeats_and_never_streams_from_memory(srv):
    model = CachedCompletionModel(openai(srv))
    first = await model.complete(user("q"))
    second = await model.complete(user("q"))
    assert second.content == first.content
    assert len(chat_requests(srv)) == 1
    await model.complete(user("q"), CompletionOptions(temperature=0.3))
    assert len(chat_requests(srv)) == 2
    await collect(model.stream(user("q")))
    await collect(model.stream(user("q")))
    assert len(chat_requests(srv)) == 4
    # as_model shares the wrapper's cache.
    await model.as_model().complete(user("q"))
    assert len(chat_requests(srv)) == 4
    # A separately built wrapper has its own.
    await CachedCompletionModel(openai(srv)).complete(user("q"))
    assert len(chat_requests(srv)) == 5


async def test_cache_off_and_failures_reach_the_provider(srv):
    off = CachedCompletionModel(openai(srv), CacheConfig(strategy=CacheStrategy.Off))
    await off.complete(user())
    await off.complete(user())
    assert len(chat_requests(srv)) == 2
    cached = CachedCompletionModel(openai(srv))
    srv.push(Reply.error(500))
    with pytest.raises(RuntimeError):
        await cached.complete(user("x"))
    await cached.complete(user("x"))
    await cached.complete(user("x"))
    assert len(chat_requests(srv)) == 4


# ---- fallback --------------------------------------------------------------------------------------------------


async def test_fallback_moves_on_only_after_transient_failures(srv, backup):
    model = FallbackModel(openai(srv, "primary-model"), openai(backup, "backup-model"))
    assert repr(model) == "FallbackModel(model_id='primary-model')"
    assert model.model_id == "primary-model"

    srv.push(Reply.error(503, "primary down"))
    backup.push(Reply.chat("from backup"))
    assert (await model.complete(user())).content == "from backup"

    # A rejected key or a refused request is raised at once; the fallback is not called.
    srv.push(Reply.error(401, "bad key"))
    with pytest.raises(ValueError, match="^authentication failed"):
        await model.complete(user())
    srv.push(Reply.error(400, "bad request body"))
    with pytest.raises(RuntimeError, match="bad request body"):
        await model.complete(user())
    assert len(chat_requests(backup)) == 1

    srv.push(Reply.error(503, "primary down"))
    backup.push(Reply.error(503, "backup down"))
    with pytest.raises(RuntimeError, match="backup down"):
        await model.complete(user())

    srv.push(Reply.error(500))
    assert await collect(model.stream(user())) == "Hel" + "lo!"
    srv.push(Reply.error(401, "bad key"))
    with pytest.raises(drovik.AuthError, match="^authentication failed"):
        await collect(model.stream(user()))
    assert len(chat_requests(backup)) == 3
    with pytest.raises(TypeError, match="fallback"):
        FallbackModel(openai(srv), "nope")


def test_fallback_stops_at_a_permanent_failure_after_one_move(python_child):
    # A answers 429, B 401: B's failure is raised, C is never called, and one move was logged.
    code = f"""
import asyncio, sys
sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
from mock_openai import MockOpenAI, Reply
from drovik import CompletionModel, ProviderOptions, ChatMessage
def model(srv, name):
    return CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url, model=name))
with MockOpenAI() as a, MockOpenAI() as b, MockOpenAI() as c:
    a.push(Reply.error(429, "slow down"))
    b.push(Reply.error(401, "bad key"))
    chain = CompletionModel.with_fallback([model(a, "model-a"), model(b, "model-b"), model(c, "model-c")])
    async def main():
        try:
            await chain.complete([ChatMessage.user("x")])
        except ValueError as e:
            return type(e).__name__ + ": " + str(e)
    print(asyncio.run(main()))
    print(len(a.requests), len(b.requests), len(c.requests))
"""
    proc = python_child(code, env={"DROVIK_LOG": "info", "NO_COLOR": "1"})
    out = proc.stdout.strip().splitlines()
    assert out[0].startswith("ValueError: authentication failed")
    assert out[1] == "1 1 0"
    lines = [line for line in proc.stderr.splitlines() if "drovik_llm::fallback" in line]
    assert len(lines) == 1
    assert "fallback: provider model-a failed, trying model-b" in lines[0]


async def test_a_fallback_answer_is_recorded_under_the_wrapped_model_at_the_cost_it_was_charged(srv, backup):
    emitter = Counting()
    direct = Counting()
    recorded = UsageRecordingCompletionModel(
        FallbackModel(openai(srv, "gpt-4o"), openai(backup, "gpt-4o-mini")).as_model(), emitter, "openai")
    alone = UsageRecordingCompletionModel(openai(backup, "gpt-4o-mini"), direct, "openai")
    assert recorded.model_id == "gpt-4o"  # the primary's, as the wrapper reports it
    srv.push(Reply.error(502, "bad gateway"))
    backup.push(Reply.chat("b", model="gpt-4o-mini"), Reply.chat("b", model="gpt-4o-mini"))
    await recorded.complete(user())
    await alone.complete(user())
    srv.push(Reply.error(503))
    await collect(recorded.as_model().stream(user()))
    await collect(alone.as_model().stream(user()))
    [answer, streamed] = emitter.events
    [answer_alone, streamed_alone] = direct.events
    # The wrapped model's id, with the cost of the model that answered.
    assert (answer.model, answer.cost_usd) == ("gpt-4o", answer_alone.cost_usd)
    assert answer.cost_usd is not None and answer.cost_usd > 0
    # A stream is recorded when it has been opened: no counters, no cost.
    assert (streamed.model, streamed.cost_usd, streamed.total_tokens) == ("gpt-4o", None, 0)
    assert (streamed_alone.model, streamed_alone.cost_usd, streamed_alone.total_tokens) == ("gpt-4o-mini", None, 0)
    srv.push(Reply.chat("p", model="gpt-4o"))
    await recorded.complete(user())
    assert emitter.events[-1].model == "gpt-4o"


def test_wrapper_docstrings_say_which_failures_move_on():
    for doc in (FallbackModel.__doc__, CompletionModel.with_fallback.__doc__):
        assert "transient" in doc and "permanent" in doc and "after any failure" not in doc
    for doc in (RetryCompletionModel.__doc__, FallbackModel.__doc__):
        assert "Python-coded model" in doc


async def test_fallback_moves_on_after_a_python_models_exception(srv):
    class Refusing(CompletionModel):
        def __init__(self):
            super().__init__()
            self.calls = 0

        async def complete(self, messages, options=None):
            self.calls += 1
            raise ConnectionError("connection refused")

    first = Refusing()
    srv.push(Reply.chat("served by the second"))
    model = CompletionModel.with_fallback([first, openai(srv)])
    assert (await model.complete(user())).content == "served by the second"
    assert first.calls == 1
    # Alone, the Python model's exception is the call's failure: a fallback does not repeat a model.
    alone = CompletionModel.with_fallback([first])
    with pytest.raises(RuntimeError, match="ConnectionError: connection refused"):
        await alone.complete(user())
    assert first.calls == 2


async def test_model_failure_passed_on_by_python_code_is_that_codes_failure(srv):
    class PassOn(Middleware):
        async def apply(self, model, messages, options=None):
            return await model.complete(messages, options)

    class Delegating(CompletionModel):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        async def complete(self, messages, options=None):
            return await self.inner.complete(messages, options)

    # What Python code lets pass is its own failure, without a status: an outer retry repeats it whatever the
    # provider answered below.
    cases = [
        (lambda m: MiddlewareStack().with_retry(RetryConfig(max_retries=1, **FAST)).layer(PassOn()).apply(m),
         "middleware error: Middleware.apply() raised: "),
        (lambda m: RetryCompletionModel(Delegating(m), RetryConfig(max_retries=1, **FAST)),
         "subclass error: subclass complete() raised: "),
    ]
    for outer, prefix in cases:
        before = len(chat_requests(srv))
        srv.push(Reply.error(503, "busy"), Reply.chat("second try"))
        assert (await outer(openai(srv)).complete(user())).content == "second try"
        assert len(chat_requests(srv)) - before == 2

        srv.push(Reply.error(400, "bad request body"), Reply.error(400, "bad request body"))
        with pytest.raises(RuntimeError, match="bad request body") as info:
            await outer(openai(srv)).complete(user())
        assert str(info.value).startswith(prefix + "RuntimeError: ")
        assert len(chat_requests(srv)) - before == 4


class RaisingModel(CompletionModel):
    def __init__(self, exc):
        super().__init__(model_id="raising")
        self.exc = exc
        self.calls = 0

    async def complete(self, messages, options=None):
        self.calls += 1
        raise self.exc


class RaisingLayer(Middleware):
    def __new__(cls, exc):
        return super().__new__(cls)

    def __init__(self, exc):
        self.exc = exc
        self.calls = 0

    async def apply(self, model, messages, options=None):
        self.calls += 1
        raise self.exc


# Each wrapper over Python code that fails: (build the wrapper from the failing Python object and a working model,
# the Python object's expected number of calls, the text the call ends with or None when the working model answers).
PYTHON_FAILURE_WRAPPERS = {
    "retry over a subclass": (lambda py, ok: RetryCompletionModel(py, RetryConfig(max_retries=2, **FAST)), 3,
                              "subclass error: subclass complete() raised: "),
    "with_retry on a subclass": (lambda py, ok: py.with_retry(RetryConfig(max_retries=1, **FAST)), 2,
                                 "subclass error: subclass complete() raised: "),
    "fallback past a subclass": (lambda py, ok: FallbackModel(py, ok), 1, None),
    "with_fallback past a subclass": (lambda py, ok: CompletionModel.with_fallback([py, py, ok]), 2, None),
    "retry layer over a python layer": (
        lambda layer, ok: MiddlewareStack().with_retry(RetryConfig(max_retries=2, **FAST)).layer(layer).apply(ok), 3,
        "middleware error: Middleware.apply() raised: "),
    "retry model over a python layer": (
        lambda layer, ok: RetryCompletionModel(MiddlewareStack().layer(layer).apply(ok), RetryConfig(**FAST)), 4,
        "middleware error: Middleware.apply() raised: "),
    "fallback past a python layer": (lambda layer, ok: FallbackModel(MiddlewareStack().layer(layer).apply(ok), ok),
                                     1, None),
}


@pytest.mark.parametrize("exc", [ValueError("bad input"), KeyError("k"), ConnectionError("down"),
                                 TimeoutError("slow"), drovik.AuthError("rejected")],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("case", list(PYTHON_FAILURE_WRAPPERS))
async def test_a_python_code_failure_is_transient_for_every_wrapper(srv, case, exc):
    build, calls, failure = PYTHON_FAILURE_WRAPPERS[case]
    py = RaisingLayer(exc) if "layer" in case else RaisingModel(exc)
    model = build(py, openai(srv))
    if failure is None:
        assert (await model.complete(user())).content == "hello"
    else:
        with pytest.raises(RuntimeError) as info:
            await model.complete(user())
        assert str(info.value).startswith(failure + type(exc).__qualname__ + ": ")
        assert chat_requests(srv) == []
    assert py.calls == calls


# ---- usage recording -------------------------------------------------------------------------------------------


async def test_usage_recording_emits_one_event_per_success(srv):
    emitter = Counting()
    run = str(uuid.uuid4())
    model = UsageRecordingCompletionModel(openai(srv, "inner-id"), emitter, "openai", run)
    assert repr(model) == "UsageRecordingCompletionModel(model_id='inner-id')"
    assert not hasattr(model, "stream")
    srv.push(Reply.chat("hi", model="model-in-response",
                        usage={"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}))
    resp = await model.complete(user())
    assert resp.content == "hi"
    [ev] = emitter.events
    assert (ev.provider, ev.model, ev.run_id) == ("openai", "inner-id", run)
    assert ev.modality == drovik.Modality.llm()
    assert (ev.prompt_tokens, ev.completion_tokens, ev.total_tokens) == (10, 5, 15)
    assert (ev.image_count, ev.audio_seconds, ev.video_seconds) == (0, 0.0, 0.0)
    assert ev.latency_ms >= 0

    srv.push(Reply.error(503))
    with pytest.raises(RuntimeError):
        await model.complete(user())
    assert len(emitter.events) == 1

    seen_at_first_chunk = []
    text = ""
    async for chunk in model.as_model().stream(user()):
        seen_at_first_chunk.append(len(emitter.events))
        text += chunk.get("delta") or ""
    assert text == "Hello!"
    assert seen_at_first_chunk[0] == len(emitter.events) == 2  # recorded when the stream was opened
    ev = emitter.events[1]  # with zero counters and no cost, whatever the stream reports
    assert (ev.provider, ev.model, ev.run_id, ev.modality) == ("openai", "inner-id", run, drovik.Modality.llm())
    assert (ev.prompt_tokens, ev.completion_tokens, ev.total_tokens, ev.cost_usd) == (0, 0, 0, None)


async def test_usage_emitter_failures_never_fail_the_call(srv):
    class Raising(UsageEmitter):
        def emit(self, event):
            raise ValueError("sink broke")

    for emitter in (Raising(), UsageEmitter(), NoopUsageEmitter()):
        model = UsageRecordingCompletionModel(openai(srv), emitter, "openai")
        assert (await model.complete(user())).content == "hello"


def test_usage_emitter_classes_and_constructor_errors(srv):
    noop = NoopUsageEmitter()
    assert repr(noop) == "NoopUsageEmitter()"
    assert noop.emit(object()) is None
    assert isinstance(noop, UsageEmitter)
    with pytest.raises(NotImplementedError, match="subclass must override emit"):
        UsageEmitter().emit(None)
    with pytest.raises(TypeError):
        UsageEmitter(1)
    with pytest.raises(TypeError):
        class MoreNoop(NoopUsageEmitter):
            pass

    class Duck:
        def emit(self, event):
            pass

    with pytest.raises(TypeError, match="expected NoopUsageEmitter or UsageEmitter subclass"):
        UsageRecordingCompletionModel(openai(srv), Duck(), "openai")
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        UsageRecordingCompletionModel(openai(srv), noop, "openai", "not-a-uuid")
    with pytest.raises(TypeError, match="provider_label"):
        UsageRecordingCompletionModel(openai(srv), noop, 5)
    # Without a run id each wrapper draws its own.
    UsageRecordingCompletionModel(openai(srv), noop, "openai")


def test_emit_that_raises_is_logged(python_child):
    code = f"""
import asyncio, sys
sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
from mock_openai import MockOpenAI
from drovik import CompletionModel, ProviderOptions, UsageEmitter, UsageRecordingCompletionModel, ChatMessage
class Raising(UsageEmitter):
    def emit(self, event):
        raise ValueError("sink broke")
with MockOpenAI() as srv:
    m = UsageRecordingCompletionModel(CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url)),
                                      Raising(), "openai")
    async def main():
        return await m.complete([ChatMessage.user("x")])
    print(asyncio.run(main()).content)
"""
    proc = python_child(code, env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    assert proc.stdout.strip() == "hello"
    lines = [line for line in proc.stderr.splitlines() if "drovik::types::usage_recording" in line]
    assert len(lines) == 1
    assert "PyHostUsageEmitter: subclass emit() raised: ValueError: sink broke" in lines[0]


async def test_usage_recording_embeddings(srv):
    emitter = Counting()
    model = UsageRecordingEmbeddingModel(embedder(srv), emitter, "openai-emb")
    assert repr(model) == "UsageRecordingEmbeddingModel(model_id='text-embedding-3-small', dimensions=3)"
    await model.embed(["a", "b"])
    [ev] = emitter.events
    assert ev.modality == drovik.Modality.embedding()
    assert (ev.prompt_tokens, ev.completion_tokens, ev.total_tokens) == (2, 0, 2)
    uuid.UUID(ev.run_id)

    class PyEmbed(EmbeddingModel):
        async def embed(self, texts):
            return {"embeddings": [[0.0]], "model": "x", "metadata": {}}

    with pytest.raises(ValueError, match="UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider"):
        UsageRecordingEmbeddingModel(PyEmbed(), emitter, "x")


async def test_wrappers_report_the_wrapped_models_id_and_dimensions(srv):
    class Named(CompletionModel):
        def __init__(self):
            super().__init__(model_id="python-model")

        async def complete(self, messages, options=None):
            return CompletionResponse(content="x", model="m")

    emb = embedder(srv)
    for wrapper in (RetryEmbeddingModel(emb), UsageRecordingEmbeddingModel(emb, NoopUsageEmitter(), "x")):
        assert (wrapper.model_id, wrapper.dimensions) == (emb.model_id, emb.dimensions) == ("text-embedding-3-small", 3)
        assert type(wrapper).model_id.__doc__ == "The model id reported by the underlying provider."
        assert type(wrapper).dimensions.__doc__ == "Output dimensionality."
    for inner in (openai(srv, "gpt-x"), Named()):
        wrapper = UsageRecordingCompletionModel(inner, NoopUsageEmitter(), "x")
        assert wrapper.model_id == inner.model_id
    assert UsageRecordingCompletionModel.model_id.__doc__ == "The model id reported by the underlying provider."
    with pytest.raises(AttributeError):
        wrapper.model_id = "other"


async def test_wrappers_stack_in_any_order(srv, backup):
    emitter = Counting()
    inner = CachedCompletionModel(RetryCompletionModel(openai(srv), RetryConfig(**FAST)).as_model())
    outer = UsageRecordingCompletionModel(
        FallbackModel(inner.as_model(), openai(backup)).as_model(), emitter, "stacked")
    srv.push(Reply.error(503), Reply.chat("once"))
    assert (await outer.complete(user("z"))).content == "once"
    assert (await outer.complete(user("z"))).content == "once"
    assert len(chat_requests(srv)) == 2
    assert chat_requests(backup) == []
    assert len(emitter.events) == 2


# ---- middleware ------------------------------------------------------------------------------------------------


class Recording(Middleware):
    def __init__(self):
        self.calls = []

    async def apply(self, model, messages, options=None):
        self.calls.append((model, messages, options))
        return await model.complete(messages, options)


async def test_python_layer_sees_each_call(srv):
    layer = Recording()
    stack = MiddlewareStack()
    assert stack.layer(layer) is stack
    assert len(stack) == 1 and repr(stack) == "MiddlewareStack(layers=1)"
    model = stack.apply(openai(srv))
    assert isinstance(model, CompletionModel)
    resp = await model.complete(user("one"))
    assert resp.content == "hello"
    [(m, msgs, opts)] = layer.calls
    assert isinstance(m, CompletionModel)
    assert [type(x) for x in msgs] == [ChatMessage] and opts is None
    await model.complete(user("two"), CompletionOptions(max_tokens=9))
    assert layer.calls[1][2].max_tokens == 9
    body = chat_requests(srv)[1]["body"]
    assert body.get("max_tokens", body.get("max_completion_tokens")) == 9


async def test_python_layer_can_rewrite_request_and_response(srv):
    class Rewrite(Middleware):
        async def apply(self, model, messages, options=None):
            resp = await model.complete([ChatMessage.system("be brief")] + list(messages), options)
            return {"content": resp.content.upper(), "model": resp.model, "tool_calls": [], "metadata": {}}

    model = MiddlewareStack().layer(Rewrite()).apply(openai(srv))
    assert (await model.complete(user())).content == "HELLO"
    assert chat_requests(srv)[0]["body"]["messages"][0] == {"role": "system", "content": "be brief"}
    # A stream is the inner model's, unchanged, chunk by chunk: the layer is not consulted.
    deltas = [chunk.get("delta") async for chunk in model.stream(user())]
    assert [d for d in deltas if d] == ["Hel", "lo", "!"]
    assert len(chat_requests(srv)) == 2
    assert chat_requests(srv)[1]["body"]["messages"] == [{"role": "user", "content": "hi"}]


class CountedLayer(Middleware):
    """Counts its calls and then behaves as `behaviour` (model, messages, options) says."""

    def __new__(cls, behaviour):
        return super().__new__(cls)

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.calls = 0

    def apply(self, model, messages, options=None):
        self.calls += 1
        return self.behaviour(self, model, messages, options)


@pytest.mark.parametrize(
    "behaviour, message",
    [
        (lambda self, *args: Middleware.apply(self, *args),
         "dispatch setup failed: RuntimeError: Middleware.apply() raised before yielding a coroutine: "
         "NotImplementedError: Middleware subclass must override apply(model, messages, options)"),
        (lambda self, *args: _raise_later(), "Middleware.apply() raised: LookupError: late"),
        (lambda self, *args: _value(5),
         "failed to decode Middleware.apply() result: ValueError: Middleware.apply() must return CompletionResponse "
         "or a compatible dict: "),
        # A plain apply's value is refused by the event loop, when the layer's result is awaited.
        (lambda self, *args: 5, "middleware error: Middleware.apply() raised: TypeError: a coroutine was expected"),
    ],
    ids=["base-apply", "raises", "returns-int", "not-async"],
)
async def test_python_layer_failures_are_retried_by_an_outer_retry_layer(srv, behaviour, message):
    layer = CountedLayer(behaviour)
    retried = MiddlewareStack().with_retry(RetryConfig(max_retries=2, **FAST)).layer(layer).apply(openai(srv))
    with pytest.raises(RuntimeError) as info:
        await retried.complete(user())
    assert str(info.value).startswith("middleware error: ")
    assert message in str(info.value)
    # A failure of a Python layer is a provider failure without a status: transient, so repeated.
    assert layer.calls == 1 + 2
    assert len(chat_requests(srv)) == 0


async def _raise_later():
    raise LookupError("late")


async def _value(v):
    return v


async def test_a_plain_apply_may_hand_back_the_awaitable_of_the_model_below(srv):
    layer = CountedLayer(lambda self, model, messages, options: model.complete(messages, options))
    model = MiddlewareStack().layer(layer).apply(openai(srv))
    assert (await model.complete(user())).content == "hello"
    srv.push(Reply.error(401, "bad key"))
    with pytest.raises(RuntimeError, match=r"^middleware error: Middleware\.apply\(\) raised: ValueError: authentication"):
        await model.complete(user())
    assert (layer.calls, len(chat_requests(srv))) == (2, 2)


def test_layer_argument_errors():
    stack = MiddlewareStack()

    class NoApply:
        pass

    class PlainApply:
        apply = 5

    with pytest.raises(AttributeError):
        stack.layer(NoApply())
    with pytest.raises(TypeError, match="layer\\(\\) expects a RetryMiddleware, CacheMiddleware, or Middleware"):
        stack.layer(PlainApply())
    assert len(stack) == 0
    with pytest.raises(TypeError):
        Middleware(1)
    assert repr(RetryMiddleware()) == "RetryMiddleware(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    assert repr(CacheMiddleware()) == "CacheMiddleware(ttl_seconds=300, max_entries=1000)"
    with pytest.raises(TypeError, match="config"):
        RetryMiddleware(CacheConfig())
    with pytest.raises(TypeError, match="model"):
        stack.apply("not a model")


async def test_stack_order_retry_outside_cache(srv):
    model = (MiddlewareStack().with_retry(RetryConfig(**FAST)).with_cache().apply(openai(srv)))
    srv.push(Reply.error(503))
    assert (await model.complete(user("k"))).content == "hello"
    assert len(chat_requests(srv)) == 2
    # Served from the cache: no request and no retry.
    assert (await model.complete(user("k"))).content == "hello"
    assert len(chat_requests(srv)) == 2


async def test_stack_applies_build_independent_caches(srv):
    stack = MiddlewareStack().layer(CacheMiddleware())
    a, b = stack.apply(openai(srv)), stack.apply(openai(srv))
    await a.complete(user())
    await a.complete(user())
    await b.complete(user())
    assert len(chat_requests(srv)) == 2
    wrapped = RetryMiddleware(RetryConfig(**FAST)).wrap(CacheMiddleware().wrap(openai(srv)))
    srv.push(Reply.error(500))
    assert (await wrapped.complete(user("w"))).content == "hello"
    assert (await wrapped.complete(user("w"))).content == "hello"
    assert len(chat_requests(srv)) == 4


async def test_concurrent_calls_through_a_python_layer(srv):
    layer = Recording()
    model = MiddlewareStack().layer(layer).with_cache(CacheConfig(strategy=CacheStrategy.Off)).apply(openai(srv))
    results = await asyncio.gather(*(model.complete(user(str(i))) for i in range(8)))
    assert [r.content for r in results] == ["hello"] * 8
    assert len(layer.calls) == 8


async def test_usage_recorded_inside_a_step_counts_in_the_run_totals(srv):
    inner = openai(srv)
    for _ in range(4):
        srv.push(Reply.chat("hi", model="gpt-4.1",
                            usage={"prompt_tokens": 1000, "completion_tokens": 500, "total_tokens": 1500}))

    @step
    async def ask(ctx, ev):
        model = UsageRecordingCompletionModel(inner, NoopUsageEmitter(), "openai", run_id=ctx.run_id())
        await model.complete(user())
        await model.complete(user())
        # Below another wrapper the recording wrapper still counts each call once.
        await RetryCompletionModel(model.as_model(), RetryConfig(**FAST)).complete(user())
        # The run id is only copied into a wrapper's events: a call made in this run counts in it, whatever id.
        other = UsageRecordingCompletionModel(inner, NoopUsageEmitter(), "openai", run_id=str(uuid.uuid4()))
        await other.complete(user())
        return StopEvent(result="ok")

    handler = await Workflow("w", [ask]).run()
    result = await handler.result()
    assert result.result == "ok"
    assert (result.usage_total.prompt_tokens, result.usage_total.completion_tokens,
            result.usage_total.total_tokens) == (4000, 2000, 6000)
    assert result.cost_total_usd == pytest.approx(4 * (1000 * 2.0 + 500 * 8.0) / 1e6)


async def test_model_calls_inside_steps_count_in_the_run_totals(srv):
    """Plain, streamed and embedding calls made by coroutine and plain steps add their real usage and cost."""
    model = openai(srv, "gpt-4.1")
    usage = {"prompt_tokens": 1000, "completion_tokens": 500, "total_tokens": 1500}
    srv.push(Reply.chat("a", model="gpt-4.1", usage=usage))
    srv.push(Reply.stream(["x", "y"], usage=True))
    srv.push(Reply(kind="json", body=embedding_body(2)))
    srv.push(Reply.chat("b", model="gpt-4.1", usage=usage))

    class Middle(drovik.Event):
        pass

    embed_costs = []

    @step
    async def first(ctx, ev: drovik.StartEvent) -> Middle:
        await model.complete(user())
        assert await collect(model.stream(user())) == "xy"
        embed_costs.append((await embedder(srv).embed(["a", "b"])).cost or 0.0)
        return Middle()

    @step
    def second(ctx, ev: Middle) -> StopEvent:
        # A plain step: the call goes to the run's loop and the step waits for it.
        async def call():
            return await model.complete(user())

        asyncio.run_coroutine_threadsafe(call(), loop).result(timeout=30)
        return StopEvent(result="ok")

    loop = asyncio.get_running_loop()
    handler = await Workflow("w", [first, second]).run()
    result = await handler.result()
    assert result.result == "ok"
    streamed = [r for r in srv.requests if (r["body"] or {}).get("stream")]
    assert len(streamed) == 1
    # The stream's usage chunk (4 prompt tokens, one per delta) is counted once the stream has ended; the
    # embedding call adds one prompt token per text.
    assert (result.usage_total.prompt_tokens, result.usage_total.completion_tokens) == (2006, 1002)
    assert result.cost_total_usd == pytest.approx(
        (2 * (1000 * 2.0 + 500 * 8.0) + 4 * 2.0 + 2 * 8.0) / 1e6 + embed_costs[0])
    # Outside a step nothing is recorded anywhere.
    await model.complete(user())


@pytest.mark.parametrize("inner_kind", ["async", "plain"])
async def test_a_run_started_inside_a_step_counts_its_own_calls(srv, inner_kind):
    """A step of one run starts another run: calls made by the inner run's step count toward the inner run only,
    and a call the outer step makes after it toward the outer run again."""
    model = openai(srv, "gpt-4.1")
    for tokens in (100, 10):
        srv.push(Reply.chat("x", model="gpt-4.1",
                            usage={"prompt_tokens": tokens, "completion_tokens": 0, "total_tokens": tokens}))
    loop = asyncio.get_running_loop()

    if inner_kind == "async":
        @step
        async def inner_step(ctx, ev):
            await model.complete(user())
            return StopEvent(result="inner")
    else:
        @step
        def inner_step(ctx, ev):
            async def call():
                return await model.complete(user())

            asyncio.run_coroutine_threadsafe(call(), loop).result(timeout=30)
            return StopEvent(result="inner")

    @step
    async def outer_step(ctx, ev):
        inner = await (await Workflow("inner", [inner_step]).run()).result()
        await model.complete(user())
        return StopEvent(result=[inner.result, inner.usage_total.prompt_tokens])

    outer = await (await Workflow("outer", [outer_step]).run()).result()
    assert outer.result == ["inner", 100]
    assert outer.usage_total.prompt_tokens == 10



caller_var = contextvars.ContextVar("caller_var")


class PlainDelegating(CompletionModel):
    """A Python-coded model whose plain (not async) stream() starts the stream of the model it wraps and returns it."""

    def __init__(self, inner, seen):
        super().__init__(model_id="plain-delegating")
        self.inner, self.seen = inner, seen

    async def complete(self, messages, options=None):
        return await self.inner.complete(messages, options)

    def stream(self, messages, on_chunk=None, options=None):
        self.seen.append(caller_var.get(None))
        return self.inner.stream(messages, options=options)


class PlainApply(Middleware):
    """A layer whose plain apply() does its work before it hands over the coroutine."""

    def __new__(cls, seen):
        self = super().__new__(cls)
        self.seen = seen
        return self

    def __init__(self, seen):
        pass

    def apply(self, model, messages, options=None):
        self.seen.append(caller_var.get(None))
        return self._call(model, messages, options)

    async def _call(self, model, messages, options):
        return await model.complete(messages, options)


@pytest.mark.parametrize("case", ["retry", "fallback", "cache", "stack", "layer"])
async def test_what_python_code_does_before_it_returns_runs_in_the_callers_context(srv, backup, case):
    """The plain part of a Python method called below a wrapper sees the caller's context: the caller's context
    variables, and its run, so that a stream it starts counts in the run's totals, once."""
    seen = []
    py = PlainDelegating(openai(srv, "gpt-4.1"), seen)
    wrapped = {
        "retry": lambda: RetryCompletionModel(py, RetryConfig(**FAST)),
        "fallback": lambda: FallbackModel(py, openai(backup)),
        "cache": lambda: CachedCompletionModel(py),
        "stack": lambda: MiddlewareStack().with_retry(RetryConfig(**FAST)).layer(PlainApply(seen)).apply(py),
        "layer": lambda: MiddlewareStack().layer(PlainApply(seen)).apply(openai(srv, "gpt-4.1")),
    }[case]()
    if case == "layer":
        srv.push(Reply.chat("xy", model="gpt-4.1", usage={"prompt_tokens": 4, "completion_tokens": 1,
                                                           "total_tokens": 5}))
    else:
        srv.push(Reply.stream(["x", "y"], usage=True))  # its usage chunk: one prompt token per delta

    @step
    async def ask(ctx, ev):
        caller_var.set("the caller")
        if case == "layer":
            assert (await wrapped.complete(user())).content == "xy"
        else:
            assert await collect(wrapped.stream(user())) == "xy"
        return StopEvent(result="ok")

    result = await (await Workflow("w", [ask]).run()).result()
    assert result.result == "ok"
    assert seen == ["the caller"]
    assert len(chat_requests(srv)) == 1 and not chat_requests(backup)
    assert result.usage_total.prompt_tokens == 4
