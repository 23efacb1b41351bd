"""CompletionModel: construction, complete against a local OpenAI-format server, Python subclasses reached from the
engine, the decorator builders, the local lifecycle, the provider factories and streaming."""
import asyncio
import gc
import json

import pytest

import drovik
from drovik import (
    AzureOptions,
    BedrockOptions,
    CacheConfig,
    ChatMessage,
    CompletionModel,
    CompletionOptions,
    ProviderOptions,
    RetryConfig,
    StartEvent,
    StopEvent,
    ToolDef,
    Workflow,
    step,
)
from mock_openai import MockOpenAI, Reply

MSGS = [ChatMessage.user("hi")]


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def openai_at(srv, **kw):
    return CompletionModel.openai(options=ProviderOptions(api_key="test-key", base_url=srv.url, **kw))


def fast_retry(n=2):
    return RetryConfig(max_retries=n, initial_delay_ms=1, max_delay_ms=2, jitter=False)


# ---- construction ----------------------------------------------------------------------------------------------


def test_construction_init_and_repr():
    bare = CompletionModel()
    assert bare.model_id == ""
    assert repr(bare) == "CompletionModel(model_id='')"

    described = CompletionModel()
    described.__init__(model_id="m-1", context_length=8192, max_output_tokens=512)
    assert repr(described) == "CompletionModel(model_id='m-1')"
    described.__init__()  # each call replaces the whole description
    assert described.model_id == ""

    class Sub(CompletionModel):
        def __init__(self, a, b=2):  # any signature: construction ignores the arguments
            super().__init__(model_id=f"sub-{a}-{b}")

    assert Sub(1, b=3).model_id == "sub-1-3"


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"model_id": 5}, TypeError),
        ({"context_length": "8"}, TypeError),
        ({"context_length": -1}, OverflowError),
        ({"vram_estimate_bytes": 2**64}, OverflowError),
        ({"pricing": {"input_per_million": 1.0}}, TypeError),
    ],
)
def test_init_argument_errors_leave_the_object_unchanged(kwargs, exc):
    m = CompletionModel()
    m.__init__(model_id="kept")
    with pytest.raises(exc):
        m.__init__(**kwargs)
    assert m.model_id == "kept"


def test_factory_made_model_ignores_init():
    m = CompletionModel.openai(options=ProviderOptions(api_key="k", model="gpt-4o"))
    m.__init__(model_id="other")
    assert m.model_id == "gpt-4o"


# ---- complete ------------------------------------------------------------------------------------------------------


async def test_complete_sends_the_options_and_reads_the_reply(srv):
    srv.push(Reply.chat("the answer", model="gpt-reply"))
    tool = ToolDef(name="lookup", description="find things", parameters={"type": "object"}, handler=None)
    opts = CompletionOptions(0.7, 1000, top_p=0.5, model="gpt-override", tools=[tool],
                             response_format={"type": "json_object"})
    resp = await openai_at(srv).complete(MSGS, opts)
    assert (resp.content, resp.model, resp.finish_reason) == ("the answer", "gpt-reply", "stop")
    body = srv.last_body
    assert body["model"] == "gpt-override"
    assert body["messages"] == [{"role": "user", "content": "hi"}]
    assert abs(body["temperature"] - 0.7) < 1e-6 and body["top_p"] == 0.5
    assert body["response_format"] == {"type": "json_object"}
    assert [t["function"]["name"] for t in body["tools"]] == ["lookup"]
    assert srv.requests[-1]["headers"]["Authorization"] == "Bearer test-key"


@pytest.mark.parametrize("usage, counts, error", [
    ([12, 30, 42], (12, 30, 42, 0), None),
    ([1, 2, 3, None], (1, 2, 3, 0), None),
    ([1, 2, 3, {"reasoning_tokens": 2}], (1, 2, 3, 2), None),
    ([1, 2], None, "invalid length 2, expected struct OaiUsage with 4 elements"),
    ([1, 2, 3, None, {"cached_tokens": 1}], None, "trailing characters"),
])
async def test_usage_in_its_array_form(srv, usage, counts, error):
    srv.push(Reply.chat("x", usage=usage))
    if error:
        with pytest.raises(RuntimeError, match=error):
            await openai_at(srv).complete(MSGS)
        return
    u = (await openai_at(srv).complete(MSGS)).usage
    assert (u.prompt_tokens, u.completion_tokens, u.total_tokens, u.reasoning_tokens) == counts


async def test_empty_options_and_empty_messages(srv):
    m = openai_at(srv)
    await m.complete(MSGS)
    plain = srv.last_body
    await m.complete(MSGS, CompletionOptions())
    assert srv.last_body == plain
    await m.complete([])
    assert srv.last_body["messages"] == []


@pytest.mark.parametrize(
    "reply, exc, text",
    [
        (Reply.error(401, "bad key"), ValueError, "authentication failed"),
        (Reply.error(500, "down"), RuntimeError, "500"),
        (Reply(kind="json", body="{not json"), RuntimeError, ""),
    ],
)
async def test_model_failures_raise_builtin_exceptions(srv, reply, exc, text):
    srv.push(reply)
    with pytest.raises(exc) as info:
        await openai_at(srv).complete(MSGS)
    assert type(info.value) is exc  # not the module's own classes
    assert text in str(info.value)


async def test_argument_errors_are_raised_at_the_call(srv):
    m = openai_at(srv)
    for bad in ("hi", 5, [ChatMessage.user("a"), "b"]):
        with pytest.raises(TypeError, match="messages"):
            m.complete(bad)
    with pytest.raises(TypeError, match="options"):
        m.complete(MSGS, {"temperature": 0.2})
    with pytest.raises(TypeError):  # no session registry outside a run: the object has no JSON form
        m.complete(MSGS, CompletionOptions(response_format=object()))
    with pytest.raises(NotImplementedError, match=r"^subclass must override complete\(\)$"):
        CompletionModel().complete(MSGS)
    with pytest.raises(NotImplementedError, match=r"^subclass must override stream\(\)$"):
        CompletionModel().stream(MSGS)
    assert srv.requests == []


def test_complete_outside_an_event_loop_raises_at_once(srv):
    with pytest.raises(RuntimeError, match="no running event loop"):
        openai_at(srv).complete(MSGS)


async def test_concurrent_calls_on_one_model(srv):
    m = openai_at(srv)
    replies = await asyncio.gather(*(m.complete([ChatMessage.user(str(i))]) for i in range(8)))
    assert [r.content for r in replies] == ["hello"] * 8
    assert sorted(r["body"]["messages"][0]["content"] for r in srv.requests) == [str(i) for i in range(8)]


async def test_cancelling_the_awaitable_abandons_the_call(srv):
    srv.push(Reply(kind="json", body={}, delay=1.0))
    task = asyncio.ensure_future(openai_at(srv).complete(MSGS))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # the model stays usable
    assert (await openai_at(srv).complete(MSGS)).content == "hello"


# ---- Python subclasses reached from the engine -----------------------------------------------------------------


class Echo(CompletionModel):
    def __init__(self):
        super().__init__(model_id="echo-1", context_length=100)
        self.calls = []

    async def complete(self, messages, *rest):
        self.calls.append((len(rest), rest[0] if rest else None))
        await asyncio.sleep(0)
        return {"model": "echo-1", "content": "echo:" + messages[-1].content, "metadata": {}}


async def test_subclass_serves_the_engine_through_its_adapter():
    echo = Echo()
    wrapped = echo.with_retry(fast_retry())
    assert wrapped.model_id == "echo-1"
    resp = await wrapped.complete(MSGS)
    assert resp.content == "echo:hi"
    assert echo.calls == [(0, None)]  # no options: called with the messages alone

    tool = ToolDef(name="t", description="d", parameters={"type": "object"}, handler=None)
    await wrapped.complete(MSGS, CompletionOptions(max_tokens=7, tools=[tool]))
    count, opts = echo.calls[-1]
    assert count == 1 and isinstance(opts, CompletionOptions)
    assert opts.max_tokens == 7 and opts.temperature is None
    assert [t.name for t in opts.tools] == ["t"] and opts.tools[0].handler is None

    # a bare construction reports "subclass" through the adapter
    assert CompletionModel().with_retry().model_id == "subclass"


class Failing(CompletionModel):
    def __init__(self, mode):
        super().__init__(model_id="f")
        self.mode = mode

    def complete(self, messages, options=None):
        if self.mode == "sync-raise":
            raise KeyError("early")
        if self.mode == "not-coroutine":
            return {"model": "x", "metadata": {}}

        async def body():
            if self.mode == "raise":
                raise ValueError("bad size")
            if self.mode == "bad-result":
                return {"content": "no model"}
            return 42

        return body()


@pytest.mark.parametrize(
    "mode, text",
    [
        ("sync-raise", "subclass error: dispatch setup failed: RuntimeError: subclass complete() raised before "
                       "yielding a coroutine: KeyError: 'early'"),
        ("not-coroutine", "subclass error: dispatch setup failed: TypeError: subclass complete() must be an async "
                          "def returning a coroutine: TypeError: "),
        ("raise", "subclass error: subclass complete() raised: ValueError: bad size"),
        ("bad-result", "subclass error: failed to decode subclass complete() result: ValueError: subclass complete() "
                       "must return CompletionResponse or a compatible dict: missing field `model`"),
        ("int-result", "subclass error: failed to decode subclass complete() result: ValueError: "),
    ],
)
async def test_subclass_failures_carry_the_rendered_exception(mode, text):
    model = CompletionModel.with_fallback([Failing(mode)])
    with pytest.raises(RuntimeError) as info:
        await model.complete(MSGS)
    assert str(info.value).startswith(text)


class Streamer(CompletionModel):
    def __init__(self, fail_after=None):
        super().__init__(model_id="streamer")
        self.fail_after = fail_after
        self.options = []

    async def stream(self, messages, on_chunk=None, options=None):
        self.options.append(options)
        for i, piece in enumerate(["a", "b", "c"]):
            if i == self.fail_after:
                raise ValueError("stream broke")
            await asyncio.sleep(0)
            yield {"delta": piece} if i % 2 else piece
        yield {"delta": None, "finish_reason": "stop",
               "tool_calls": [{"id": "c1", "name": "t", "arguments": {"x": 1}}]}


async def test_subclass_stream_serves_the_engine():
    model = Streamer()
    chunks = await collect(model.with_retry().stream(MSGS, options=CompletionOptions(max_tokens=5)))
    assert [c.get("delta") for c in chunks] == ["a", "b", "c", None]
    assert chunks[-1].get("finish_reason") == "stop"
    assert chunks[-1]["tool_calls"] == [{"id": "c1", "name": "t", "arguments": {"x": 1}}]
    assert model.options[-1].max_tokens == 5

    got = []
    await CompletionModel.with_fallback([Streamer()]).stream(MSGS, on_chunk=lambda c: got.append(c.get("delta")))
    assert got == ["a", "b", "c", None]

    seen = []
    with pytest.raises(drovik.ProviderError, match="subclass stream\\(\\) raised: ValueError: stream broke"):
        async for c in Streamer(fail_after=2).with_retry().stream(MSGS):
            seen.append(c.get("delta"))
    assert seen == ["a", "b"]

    with pytest.raises(drovik.ProviderError, match="subclass must override stream"):
        await collect(Echo().with_retry().stream(MSGS))


class StopAsyncIterationError(Exception):
    """A user's own exception whose name merely starts like the end-of-iteration one."""


class EndOfStream(StopAsyncIteration):
    pass


class HandMadeStream(CompletionModel):
    """stream() returns an async iterator object that ends by raising `end` after two items."""

    def __init__(self, end):
        super().__init__(model_id="hand-made")
        self.end = end

    def stream(self, messages, on_chunk=None, options=None):
        outer = self

        class It:
            n = 0

            def __aiter__(self):
                return self

            async def __anext__(self):
                self.n += 1
                if self.n > 2:
                    raise outer.end
                return str(self.n)

        return It()


@pytest.mark.parametrize("end, ends_quietly", [
    (StopAsyncIteration(), True),
    (EndOfStream(), True),
    (StopAsyncIterationError("not an end"), False),
])
async def test_subclass_stream_ends_on_the_exception_type_only(end, ends_quietly):
    stream = HandMadeStream(end).with_retry().stream(MSGS)
    if ends_quietly:
        assert [c.get("delta") for c in await collect(stream)] == ["1", "2"]
    else:
        with pytest.raises(drovik.ProviderError, match="subclass stream\\(\\) raised: .*StopAsyncIterationError: not an end"):
            await collect(stream)


class Relaying(CompletionModel):
    """stream() yields what its `source` gives: the chunk dicts of an inner model's stream, or items of its own."""

    def __init__(self, source):
        super().__init__(model_id="relaying")
        self.source = source

    async def stream(self, messages, on_chunk=None, options=None):
        if isinstance(self.source, CompletionModel):
            async for c in self.source.stream(messages, options=options):
                yield c
        else:
            for item in self.source:
                yield item


def sse_body(*deltas):
    events = [{"id": "c", "object": "chat.completion.chunk", "model": "m",
               "choices": [{"index": 0, "delta": d, "finish_reason": None}]} for d in deltas]
    return "".join("data: " + json.dumps(e) + "\n\n" for e in events) + "data: [DONE]\n\n"


CITED = {"url": "https://example.com/a", "title": "A"}
CODE = {"kind": "code_block", "content": "x = 1", "language": "py"}
RELAYED_BY = {
    "with_retry": lambda m: m.with_retry(fast_retry()),
    "with_fallback": lambda m: CompletionModel.with_fallback([m]),
    "with_cache": lambda m: m.with_cache(),
    "stack": lambda m: drovik.MiddlewareStack().with_retry(fast_retry()).apply(m),
}


@pytest.mark.parametrize("wrap", list(RELAYED_BY))
async def test_a_python_stream_keeps_all_its_chunks_carry(srv, wrap):
    """What a Python model's stream yields reaches the caller whole below every wrapper: an inner stream's chunk
    dicts relayed unchanged keep their citations, and a dict's artifacts and a StreamChunk object are read too."""
    srv.push(Reply(kind="json", body=sse_body({"content": "a", "citations": [CITED]}), content_type="text/event-stream"))
    direct = await collect(openai_at(srv).stream(MSGS))
    srv.push(Reply(kind="json", body=sse_body({"content": "a", "citations": [CITED]}), content_type="text/event-stream"))
    relayed = await collect(RELAYED_BY[wrap](Relaying(openai_at(srv))).stream(MSGS))
    assert relayed == direct and direct[0]["citations"][0]["url"] == CITED["url"]

    own = await collect(RELAYED_BY[wrap](Relaying([
        drovik.StreamChunk(delta="s", finish_reason="stop"),
        {"delta": "d", "artifacts": [CODE], "citations": [{"url": "u"}]},
    ])).stream(MSGS))
    assert [(c.get("delta"), c.get("finish_reason")) for c in own] == [("s", "stop"), ("d", None)]
    assert own[1]["artifacts"] == [{"kind": "code_block", "language": "py", "content": "x = 1", "filename": None}]
    assert own[1]["citations"] == [{"url": "u", "metadata": None}]

    for item, text in [({"citations": "no list"}, "chunk field `citations`: invalid type"),
                       ({"artifacts": [{"kind": "code"}]}, "chunk field `artifacts`: unknown variant `code`"),
                       (5, "a stream item must be a chunk dict, a StreamChunk or a str")]:
        with pytest.raises(drovik.ProviderError, match="failed to decode a subclass stream\\(\\) item: TypeError: " + text):
            await collect(RELAYED_BY[wrap](Relaying([item])).stream(MSGS))


async def test_model_call_inside_a_workflow_step(srv):
    model = openai_at(srv)

    @step
    async def ask(ctx, ev: StartEvent):
        resp = await model.complete([ChatMessage.user(ev.question)])
        return StopEvent(result=resp.content)

    srv.push(Reply.chat("forty-two"))
    handler = await Workflow("w", [ask]).run(question="meaning?")
    assert (await handler.result()).result == "forty-two"
    assert srv.last_body["messages"][0]["content"] == "meaning?"


async def test_subclass_model_inside_a_workflow_step():
    model = Echo().with_retry(fast_retry())

    @step
    async def ask(ctx, ev: StartEvent):
        return StopEvent(result=(await model.complete([ChatMessage.user("q")])).content)

    handler = await Workflow("w", [ask]).run()
    assert (await handler.result()).result == "echo:q"


# ---- decorator builders ------------------------------------------------------------------------------------------


async def test_with_retry_retries_transient_failures(srv):
    srv.push(Reply.error(500), Reply.error(503))
    base = openai_at(srv)
    resp = await base.with_retry(fast_retry(2)).complete(MSGS)
    assert resp.content == "hello" and len(srv.requests) == 3

    srv.push(Reply.error(500), Reply.error(500))
    with pytest.raises(RuntimeError):
        await base.with_retry(fast_retry(1)).complete(MSGS)
    srv.push(Reply.error(400, "bad request"))
    before = len(srv.requests)
    with pytest.raises(RuntimeError):
        await base.with_retry(fast_retry(3)).complete(MSGS)
    assert len(srv.requests) == before + 1  # a client error is not retried


async def test_with_cache_serves_repeats_from_its_own_map(srv):
    base = openai_at(srv)
    cached = base.with_cache()
    first = await cached.complete(MSGS)
    second = await cached.complete(MSGS)
    assert first.content == second.content == "hello" and len(srv.requests) == 1
    await base.with_cache().complete(MSGS)  # a new builder call has a new, empty cache
    assert len(srv.requests) == 2
    await base.with_cache(CacheConfig(ttl_seconds=60, max_entries=10)).with_retry().complete(MSGS)
    assert len(srv.requests) == 3


async def test_with_fallback_order_and_argument_checks(srv):
    good = openai_at(srv, model="second")
    srv.push(Reply.error(503))
    model = Echo().with_fallback([openai_at(srv, model="first"), good])  # static: the instance takes no part
    assert model.model_id == "first"
    assert (await model.complete(MSGS)).content == "hello"
    assert [r["body"]["model"] for r in srv.requests] == ["first", "second"]

    with pytest.raises(ValueError, match="^with_fallback requires at least one model$"):
        CompletionModel.with_fallback([])
    for bad in ("abc", [good, "x"], 3):
        with pytest.raises(TypeError, match="models"):
            CompletionModel.with_fallback(bad)


async def test_builders_do_not_touch_the_receiver(srv):
    base = openai_at(srv, model="m")
    for built in (base.with_retry(), base.with_cache(), CompletionModel.with_fallback([base])):
        assert built is not base and built.model_id == "m"
    with pytest.raises(TypeError, match="config"):
        base.with_retry(CacheConfig())
    with pytest.raises(TypeError, match="config"):
        base.with_cache(RetryConfig())


# ---- local lifecycle ----------------------------------------------------------------------------------------------


async def test_lifecycle_of_a_cloud_model():
    for m in (CompletionModel.openai(options=ProviderOptions(api_key="k")), Echo(), Echo().with_retry()):
        assert await m.is_loaded() is False
        assert await m.vram_bytes() is None
        with pytest.raises(NotImplementedError, match=r"^load\(\) is only supported for local in-process providers \("):
            await m.load()
        with pytest.raises(NotImplementedError, match=r"^unload\(\) is only supported for local in-process providers$"):
            await m.unload()


# ---- factories ----------------------------------------------------------------------------------------------------

COMPAT = [
    ("openrouter", "OPENROUTER_API_KEY"),
    ("groq", "GROQ_API_KEY"),
    ("together", "TOGETHER_API_KEY"),
    ("mistral", "MISTRAL_API_KEY"),
    ("deepseek", "DEEPSEEK_API_KEY"),
    ("fireworks", "FIREWORKS_API_KEY"),
    ("perplexity", "PERPLEXITY_API_KEY"),
    ("xai", "XAI_API_KEY"),
    ("cohere", "COHERE_API_KEY"),
]


@pytest.mark.parametrize("name, var", [("openai", "OPENAI_API_KEY")] + COMPAT)
def test_key_resolution_of_the_factories(monkeypatch, name, var):
    factory = getattr(CompletionModel, name)
    monkeypatch.delenv(var, raising=False)
    with pytest.raises(drovik.AuthError):
        factory()
    with pytest.raises(drovik.AuthError):  # an empty key counts as absent
        factory(options=ProviderOptions(api_key=""))
    monkeypatch.setenv(var, "from-env")
    default = factory()
    assert isinstance(default, CompletionModel) and default.model_id
    opts = ProviderOptions(model="chosen-model")
    chosen = factory(options=opts)
    opts.model = "changed-later"
    assert chosen.model_id == "chosen-model"


def test_factory_option_checks(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    with pytest.raises(TypeError, match="options"):
        CompletionModel.openai(options=AzureOptions(resource_name="r", deployment_name="d"))
    with pytest.raises(TypeError):
        CompletionModel.openai(ProviderOptions())  # keyword-only
    for factory in (CompletionModel.azure, CompletionModel.bedrock):
        with pytest.raises(TypeError):
            factory()
        with pytest.raises(TypeError, match="options"):
            factory(options=ProviderOptions())


def test_bedrock_factory_checks_the_region():
    m = CompletionModel.bedrock(options=BedrockOptions(region="eu-west-1", api_key="k", model="bm"))
    assert m.model_id == "bm"
    with pytest.raises(drovik.ValidationError):
        CompletionModel.bedrock(options=BedrockOptions(region="evil.example.com/x", api_key="k"))


async def test_azure_factory_talks_to_its_deployment(srv):
    opts = AzureOptions(resource_name="res", deployment_name="dep", api_key="az-key", base_url=srv.root)
    m = CompletionModel.azure(options=opts)
    assert (await m.complete(MSGS)).content == "hello"
    req = srv.requests[-1]
    assert req["path"].startswith("/openai/deployments/dep/chat/completions?api-version=")
    assert req["headers"]["api-key"] == "az-key"


def test_the_mistral_engine_factory_takes_its_options_class_only():
    # Its refusals of the engine's operations are in test_local_unavailable.py.
    with pytest.raises(TypeError, match="options"):
        CompletionModel.mistral_engine(options=None)


@pytest.mark.parametrize("options, text", [
    (AzureOptions("r", 'd"x', api_key="k", model="m", base_url="http://b"),
     'AzureOptions(resource_name="r", deployment_name="d\\"x", api_version=None)'),
    (AzureOptions("r", "d", model="m", api_version="2025-04-01-preview"),
     'AzureOptions(resource_name="r", deployment_name="d", api_version=Some("2025-04-01-preview"))'),
    (BedrockOptions("us-east-1", api_key="k", model="m", base_url="http://b"), 'BedrockOptions(region="us-east-1")'),
])
def test_azure_and_bedrock_option_reprs_show_neither_model_nor_key(options, text):
    assert repr(options) == text


def test_provider_options_fields_and_repr():
    o = ProviderOptions(api_key="secret", model="gpt-4o")
    assert repr(o) == 'ProviderOptions(model=Some("gpt-4o"), base_url=None)'
    assert "secret" not in repr(o)
    o.base_url = 'http://x/"q"'
    assert repr(o) == 'ProviderOptions(model=Some("gpt-4o"), base_url=Some("http://x/\\"q\\""))'
    o.api_key = None
    assert o.api_key is None
    with pytest.raises(TypeError, match="^argument 'value': 'int' object is not an instance of 'str'$"):
        o.model = 3
    with pytest.raises(TypeError):
        ProviderOptions("positional")


# ---- CompletionOptions ----------------------------------------------------------------------------------------


def test_completion_options_values():
    o = CompletionOptions(0.7, 1000)
    assert o.temperature == pytest.approx(0.7) and o.temperature != 0.7  # kept as a 32-bit float
    assert o.max_tokens == 1000 and o.top_p is None and o.tools is None
    assert CompletionOptions(temperature=3).temperature == 3.0
    assert CompletionOptions(max_tokens=4294967295).max_tokens == 4294967295
    fmt = {"type": "json_schema"}
    assert CompletionOptions(response_format=fmt).response_format is fmt
    tool = ToolDef(name="t", description="d", parameters={}, handler=None)
    with_tools = CompletionOptions(tools=[tool])
    assert with_tools.tools[0] is tool  # references, not copies
    assert CompletionOptions(tools=[]).tools == []


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"max_tokens": -1}, OverflowError),
        ({"max_tokens": 4294967296}, OverflowError),
        ({"max_tokens": 1.5}, TypeError),
        ({"temperature": "0.5"}, TypeError),
        ({"top_p": [1]}, TypeError),
        ({"model": 1}, TypeError),
        ({"tools": "abc"}, TypeError),
        ({"tools": [1]}, TypeError),
        ({"tools": 5}, TypeError),
    ],
)
def test_completion_options_refusals(kwargs, exc):
    with pytest.raises(exc):
        CompletionOptions(**kwargs)


# ---- streaming --------------------------------------------------------------------------------------------------


async def collect(stream):
    return [c async for c in stream]


async def test_stream_iterator_yields_chunk_dicts(srv):
    m = openai_at(srv)
    s = m.stream(MSGS)
    assert repr(s) == "CompletionStream(...)"
    assert srv.requests == []  # nothing is sent before the first step
    chunks = await collect(s)
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello!"
    # optional keys appear only when the increment carries them, in the fixed order
    assert list(chunks[0]) == ["delta", "tool_calls", "citations", "artifacts"]
    assert list(chunks[-1]) == ["tool_calls", "finish_reason", "citations", "artifacts"]
    assert chunks[-1]["finish_reason"] == "stop"
    assert srv.last_body["stream"] is True
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            await s.__anext__()


async def test_stream_edge_cases(srv):
    m = openai_at(srv)
    srv.push(Reply.stream([], finish="stop", usage=False))
    chunks = await collect(m.stream(MSGS))
    assert all(not c.get("delta") for c in chunks)

    # concurrent steps on one stream are served in the order they were made
    srv.push(Reply.stream(["a", "b", "c", "d"]))
    s = m.stream(MSGS)
    got = await asyncio.gather(*(s.__anext__() for _ in range(4)))
    assert [c.get("delta") for c in got] == ["a", "b", "c", "d"]


async def test_stream_failures_in_both_modes(srv):
    m = openai_at(srv)
    srv.push(Reply.error(401, "nope"))
    s = m.stream(MSGS)
    with pytest.raises(drovik.AuthError):
        await s.__anext__()
    with pytest.raises(StopAsyncIteration):
        await s.__anext__()

    srv.push(Reply.error(401, "nope"))
    with pytest.raises(RuntimeError) as info:
        await m.stream(MSGS, on_chunk=lambda c: None)
    assert type(info.value) is RuntimeError and "authentication failed" in str(info.value)

    srv.push(Reply.stream(["x", "y", "z"], cut_after=2))
    seen = []
    with pytest.raises(drovik.DrovikError):
        async for c in m.stream(MSGS):
            seen.append(c.get("delta"))
    assert seen == ["x", "y"]

    srv.push(Reply.stream(["x", "y", "z"], cut_after=1))
    with pytest.raises(RuntimeError):
        await m.stream(MSGS, on_chunk=lambda c: None)


async def test_on_chunk_callbacks(srv):
    m = openai_at(srv)
    got = []
    assert await m.stream(MSGS, on_chunk=got.append) is None
    assert [c.get("delta") for c in got] == ["Hel", "lo", "!", None]

    calls = []

    def third_fails(chunk):
        calls.append(chunk.get("delta"))
        if len(calls) == 3:
            raise KeyError("third")

    with pytest.raises(KeyError, match="third"):
        await m.stream(MSGS, on_chunk=third_fails)
    assert calls == ["Hel", "lo", "!"]

    with pytest.raises(TypeError):
        await m.stream(MSGS, on_chunk=42)


async def test_async_on_chunk_is_awaited_in_order(srv):
    m = openai_at(srv)
    log = []

    async def slow(chunk):
        log.append(("start", chunk.get("delta")))
        await asyncio.sleep(0.01)
        log.append(("end", chunk.get("delta")))

    await m.stream(MSGS, on_chunk=slow)
    # every coroutine ran to its end before the next chunk was delivered
    assert log == [(k, d) for d in ["Hel", "lo", "!", None] for k in ("start", "end")]

    async def fails(chunk):
        raise ValueError("async callback failed")

    with pytest.raises(ValueError, match="async callback failed"):
        await m.stream(MSGS, on_chunk=fails)


async def test_abandoned_stream_releases_the_transfer(srv):
    srv.push(Reply.stream(["first", "second"], hold=True))
    s = openai_at(srv).stream(MSGS)
    assert (await s.__anext__()).get("delta") == "first"
    del s
    gc.collect()
    assert await asyncio.get_running_loop().run_in_executor(None, srv.disconnected.wait, 10)


async def test_abandoned_callback_stream_releases_the_transfer(srv):
    srv.push(Reply.stream(["first"], hold=True))
    task = asyncio.ensure_future(openai_at(srv).stream(MSGS, on_chunk=lambda c: None))
    while not srv.requests:
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.get_running_loop().run_in_executor(None, srv.disconnected.wait, 10)


# ---- HTTP transport classes -----------------------------------------------------------------------------------


def test_http_client_config_values_and_repr():
    d = drovik.HttpClientConfig()
    assert (d.request_timeout, d.connect_timeout, d.user_agent) == (60.0, 10.0, None)
    assert repr(d) == "HttpClientConfig(request_timeout=Some(60.0), connect_timeout=Some(10.0), user_agent=None)"
    assert repr(drovik.HttpClientConfig.unlimited()) == (
        "HttpClientConfig(request_timeout=None, connect_timeout=None, user_agent=None)")
    c = drovik.HttpClientConfig(request_timeout=None, connect_timeout=0.25, user_agent='ua "x"')
    assert (c.request_timeout, c.connect_timeout) == (None, 0.25)
    assert repr(c) == 'HttpClientConfig(request_timeout=None, connect_timeout=Some(0.25), user_agent=Some("ua \\"x\\""))'
    assert drovik.HttpClientConfig(request_timeout=30).request_timeout == 30.0
    assert drovik.HttpClientConfig(request_timeout=1e-10).request_timeout == 0.0
    for bad in (-1.0, float("nan"), float("inf"), 2.0**64):
        with pytest.raises(ValueError):
            drovik.HttpClientConfig(request_timeout=bad)
    with pytest.raises(TypeError, match="connect_timeout"):
        drovik.HttpClientConfig(connect_timeout="10")
    with pytest.raises(TypeError, match="user_agent"):
        drovik.HttpClientConfig(user_agent=5)
    with pytest.raises(TypeError):
        drovik.HttpClientConfig(10.0)


def test_retry_http_client_captures_a_copy():
    h = drovik.RetryHttpClient()
    assert repr(h) == "RetryHttpClient(max_retries=3, initial_delay_ms=1000)"
    a, b = h.config, h.config
    assert a is not b and (a.max_retries, a.initial_delay_ms) == (b.max_retries, b.initial_delay_ms)
    a.max_retries = 9
    assert h.config.max_retries == 3
    cfg = RetryConfig(max_retries=5)
    h2 = drovik.RetryHttpClient(cfg)
    cfg.max_retries = 6
    assert h2.config.max_retries == 5
    with pytest.raises(TypeError, match="config"):
        drovik.RetryHttpClient({"max_retries": 1})


async def test_http_client_base_and_subclasses():
    base = drovik.HttpClient()
    pending = base.send({})  # the call itself succeeds; awaiting reports the missing override
    with pytest.raises(NotImplementedError, match=r"^subclass must override send\(\)$"):
        await pending
    with pytest.raises(NotImplementedError, match=r"^subclass must override send_streaming\(\)$"):
        await base.send_streaming({})

    class OneArg(drovik.HttpClient):
        def __init__(self, x=None):
            self.x = x

    with pytest.raises(TypeError):
        OneArg(1)
    assert OneArg().x is None

    class WithNew(drovik.HttpClient):
        def __new__(cls, x):
            return super().__new__(cls)

        def __init__(self, x):
            self.x = x

    assert WithNew(2).x == 2
    with pytest.raises(TypeError):
        drovik.HttpClientHandle()


@pytest.mark.parametrize("base", [drovik.CompletionModel, drovik.EmbeddingModel, drovik.Transcription,
                                  drovik.ImageProvider, drovik.TTSProvider, drovik.BackgroundRemovalProvider],
                         ids=lambda b: b.__name__)
def test_a_subclass_takes_any_keyword_names_of_its_own(base):
    # The base's __new__ passes every argument on to the subclass's __init__, whatever its names.
    class Sub(base):
        def __init__(self, cls=None, **kwargs):
            self.got = (cls, kwargs)

    assert Sub(cls=1, args=2, kwargs=3).got == (1, {"args": 2, "kwargs": 3})
    assert isinstance(Sub(), base)


async def test_calls_at_once_to_a_plain_http_host_go_out_together(srv):
    # The first call's reply is held back: the second, made beside it on a host the client has not talked to yet,
    # goes out at once and is answered first (no request waits to learn whether the first connection multiplexes).
    held = Reply.chat("held")
    held.delay = 3.0
    srv.push(held, Reply.chat("quick"))
    model = openai_at(srv)
    answered = []

    async def call():
        answered.append((await model.complete([ChatMessage.user("hi")])).content)

    await asyncio.wait_for(asyncio.gather(call(), call()), 30)
    assert answered == ["quick", "held"]
