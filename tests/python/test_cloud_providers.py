"""The Anthropic and Gemini providers through the Python model API, against a loopback server speaking
their wire formats: request addressing, replies, streams in several chunks, tool-call round trips and the
errors of the server."""
import pytest

import drovik
from drovik import ChatMessage, CompletionModel, CompletionOptions, ContentPart, ProviderOptions, ToolDef
from mock_cloud import Canned, MockCloud, sse

MSGS = [ChatMessage.user("hi")]


@pytest.fixture
def srv():
    with MockCloud() as s:
        yield s


def anthropic_at(srv, **kw):
    return CompletionModel.anthropic(options=ProviderOptions(api_key="ant-key", base_url=srv.root + "/v1", **kw))


def gemini_at(srv, **kw):
    return CompletionModel.gemini(options=ProviderOptions(api_key="gem-key", base_url=srv.root + "/v1beta", **kw))


def anthropic_reply(*blocks, stop="end_turn", usage=None):
    return Canned(body={"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-mock",
                        "content": list(blocks), "stop_reason": stop,
                        "usage": usage or {"input_tokens": 3, "output_tokens": 2}})


def gemini_reply(*parts, finish="STOP"):
    return Canned(body={"candidates": [{"content": {"role": "model", "parts": list(parts)}, "finishReason": finish}],
                        "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 2, "totalTokenCount": 5},
                        "modelVersion": "gemini-mock"})


async def collect(stream):
    return [c async for c in stream]


async def test_anthropic_complete_and_stream(srv):
    m = anthropic_at(srv)
    assert m.model_id == "claude-sonnet-4-5-20250929"
    srv.push(anthropic_reply({"type": "thinking", "thinking": "hmm", "signature": "sig"}, {"type": "text", "text": "hello"}))
    r = await m.complete(MSGS, options=CompletionOptions(max_tokens=64, temperature=0.5))
    assert (r.content, r.model, r.finish_reason) == ("hello", "claude-mock", "end_turn")
    assert (r.usage.prompt_tokens, r.usage.completion_tokens, r.usage.total_tokens) == (3, 2, 5)
    req = srv.requests[-1]
    assert req["path"] == "/v1/messages"
    assert req["headers"]["x-api-key"] == "ant-key"
    assert req["headers"]["anthropic-version"] == "2023-06-01"
    assert req["body"] == {"max_tokens": 64, "messages": [{"content": "hi", "role": "user"}],
                           "model": "claude-sonnet-4-5-20250929", "stream": False, "temperature": 0.5}

    srv.push(sse({"type": "message_start", "message": {"model": "claude-mock", "usage": {"input_tokens": 4, "output_tokens": 1}}},
                 {"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": ""}},
                 {"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "think"}},
                 {"type": "content_block_stop", "index": 0},
                 {"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}},
                 {"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "Hel"}},
                 {"type": "ping"},
                 {"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "lo"}},
                 {"type": "content_block_stop", "index": 1},
                 {"type": "message_delta", "delta": {"stop_reason": "max_tokens"}, "usage": {"output_tokens": 9}},
                 {"type": "message_stop"}))
    chunks = await collect(m.stream(MSGS))
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello"
    assert "".join(c.get("reasoning_delta") or "" for c in chunks) == "think"
    assert [c.get("finish_reason") for c in chunks if c.get("finish_reason")] == ["max_tokens"]
    assert srv.requests[-1]["body"]["stream"] is True


async def test_gemini_complete_and_stream(srv):
    m = gemini_at(srv, model="gemini-x")
    assert m.model_id == "gemini-x"
    srv.push(gemini_reply({"text": "plan", "thought": True}, {"text": "hel"}, {"text": "lo"}))
    r = await m.complete([ChatMessage.system("be brief")] + MSGS)
    assert (r.content, r.model, r.finish_reason) == ("hello", "gemini-mock", "STOP")
    assert r.reasoning.text == "plan"
    req = srv.requests[-1]
    assert req["path"] == "/v1beta/models/gemini-x:generateContent"
    assert req["headers"]["x-goog-api-key"] == "gem-key"
    assert req["body"] == {"contents": [{"parts": [{"text": "hi"}], "role": "user"}],
                           "systemInstruction": {"parts": [{"text": "be brief"}]}}

    srv.push(sse({"candidates": [{"content": {"parts": [{"text": "Hel"}]}}]},
                 {"candidates": [{"content": {"parts": [{"text": "lo"}]}, "finishReason": "STOP"}],
                  "usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 2, "totalTokenCount": 3}}))
    chunks = await collect(m.stream(MSGS))
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello"
    assert chunks[-1].get("finish_reason") == "STOP"
    assert srv.requests[-1]["path"] == "/v1beta/models/gemini-x:streamGenerateContent?alt=sse"


async def test_tool_call_round_trips(srv):
    tool = ToolDef(name="weather", description="look up", parameters={"type": "object"}, handler=None)
    opts = CompletionOptions(tools=[tool])
    for model, first, final in [
        (anthropic_at(srv),
         anthropic_reply({"type": "tool_use", "id": "tu_1", "name": "weather", "input": {"city": "Paris"}}, stop="tool_use"),
         anthropic_reply({"type": "text", "text": "18C"})),
        (gemini_at(srv), gemini_reply({"functionCall": {"name": "weather", "args": {"city": "Paris"}}}),
         gemini_reply({"text": "18C"})),
    ]:
        srv.push(first, final)
        r = await model.complete(MSGS, options=opts)
        (call,) = r.tool_calls
        assert (call.name, call.arguments) == ("weather", {"city": "Paris"})
        history = MSGS + [ChatMessage.tool_result_parts(call_id=call.id, name="weather", parts=[ContentPart.text(text="18C")])]
        done = await model.complete(history, options=opts)
        assert done.content == "18C"
        body = srv.requests[-1]["body"]
        if "messages" in body:
            assert body["tools"][0]["name"] == "weather"
            assert body["messages"][1]["content"][0] == {"content": "18C", "tool_use_id": "tu_1",
                                                         "type": "tool_result"}
        else:
            assert body["tools"][0]["functionDeclarations"][0]["name"] == "weather"
            assert body["contents"][1]["parts"][0]["functionResponse"] == {"name": "weather", "response": {"result": "18C"}}


@pytest.mark.parametrize("make", [anthropic_at, gemini_at])
@pytest.mark.parametrize("reply, complete_exc, stream_exc, text", [
    (Canned(status=401, body={"error": "x"}), ValueError, drovik.AuthError, "authentication failed"),
    (Canned(status=429, body={}, headers={"retry-after": "2"}), RuntimeError, drovik.RateLimitError, "2000ms"),
    (Canned(status=503, body={"error": {"message": "overloaded"}}), RuntimeError, drovik.ProviderError, "503"),
    (Canned(status=200, body="{not json"), RuntimeError, None, "invalid response"),
])
async def test_server_errors(srv, make, reply, complete_exc, stream_exc, text):
    # complete raises the bridge's built-in exceptions, the stream iterator the module's own classes
    srv.push(reply)
    with pytest.raises(complete_exc, match=text) as info:
        await make(srv).complete(MSGS)
    assert type(info.value) is complete_exc
    assert "ant-key" not in str(info.value) and "gem-key" not in str(info.value)
    if stream_exc is not None:
        srv.push(reply)
        with pytest.raises(stream_exc, match=text):
            await collect(make(srv).stream(MSGS))


@pytest.mark.parametrize("make, events", [
    (anthropic_at, [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "part"}},
                    {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "lost"}}]),
    (gemini_at, [{"candidates": [{"content": {"parts": [{"text": "part"}]}}]},
                 {"candidates": [{"content": {"parts": [{"text": "lost"}]}}]}]),
])
async def test_stream_cut_in_the_middle_raises(srv, make, events):
    canned = sse(*events, split=False)
    canned.cut = True
    srv.push(canned)
    got = []
    with pytest.raises(drovik.DrovikError, match="stream error"):
        async for c in make(srv).stream(MSGS):
            got.append(c.get("delta"))
    assert got == ["part"]


TEXT_EVENT = {"candidates": [{"content": {"parts": [{"text": "part"}]}}]}


@pytest.mark.parametrize("make, events, message", [
    (anthropic_at, [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "part"}},
                    {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}], "Overloaded"),
    (gemini_at, [TEXT_EVENT, {"error": {"code": 503, "message": "The model is overloaded.", "status": "UNAVAILABLE"}}],
     "The model is overloaded."),
    (gemini_at, [TEXT_EVENT, {"error": "quota used up"}], "quota used up"),
])
async def test_an_error_the_service_streams_is_raised_with_its_message(srv, make, events, message):
    # The service's own words, not a stream that seems to have stopped early.
    srv.push(sse(*events))
    got = []
    with pytest.raises(drovik.DrovikError) as info:
        async for c in make(srv).stream(MSGS):
            got.append(c.get("delta"))
    assert (got, str(info.value)) == (["part"], "completion error: stream error: " + message)


def test_key_resolution(monkeypatch):
    for name, var in [("anthropic", "ANTHROPIC_API_KEY"), ("gemini", "GEMINI_API_KEY")]:
        factory = getattr(CompletionModel, name)
        monkeypatch.delenv(var, raising=False)
        with pytest.raises(drovik.AuthError, match=var):
            factory(options=ProviderOptions(api_key=""))
        monkeypatch.setenv(var, "from-env")
        assert factory().model_id


# ---- the provider classes --------------------------------------------------------------------------------------

PRESETS = [
    ("GroqProvider", "GROQ_API_KEY", "llama-3.3-70b-versatile"),
    ("DeepSeekProvider", "DEEPSEEK_API_KEY", "deepseek-chat"),
    ("MistralProvider", "MISTRAL_API_KEY", "mistral-large-latest"),
    ("OpenRouterProvider", "OPENROUTER_API_KEY", "openai/gpt-4.1"),
    ("PerplexityProvider", "PERPLEXITY_API_KEY", "sonar-pro"),
    ("XaiProvider", "XAI_API_KEY", "grok-3"),
    ("TogetherProvider", "TOGETHER_API_KEY", "meta-llama/Llama-3.3-70B-Instruct-Turbo"),
    ("FireworksProvider", "FIREWORKS_API_KEY", "accounts/fireworks/models/llama-v3p3-70b-instruct"),
    ("CohereProvider", "COHERE_API_KEY", "command-a-08-2025"),
    ("AnthropicProvider", "ANTHROPIC_API_KEY", "claude-sonnet-4-5-20250929"),
    ("GeminiProvider", "GEMINI_API_KEY", "gemini-2.5-flash"),
]


@pytest.mark.parametrize("cls_name, var, default", PRESETS)
def test_provider_classes_construction(monkeypatch, cls_name, var, default):
    cls = getattr(drovik, cls_name)
    service = cls_name[: -len("Provider")].lower()
    monkeypatch.delenv(var, raising=False)
    with pytest.raises(drovik.AuthError) as info:
        cls(options=ProviderOptions(api_key=""))
    assert str(info.value) == f"no API key for {service}: set the {var} environment variable or pass api_key in options"
    monkeypatch.setenv(var, "from-env")
    p = cls()
    assert (p.model_id, repr(p)) == (default, f"{cls_name}(model_id='{default}')")
    opts = ProviderOptions(api_key="explicit", model="x")
    chosen = cls(options=opts)
    opts.model = "changed"
    assert (chosen.model_id, repr(chosen)) == ("x", f"{cls_name}(model_id='x')")
    assert cls(options=ProviderOptions(model="")).model_id == ""
    with pytest.raises(TypeError):
        cls(opts)  # keyword only
    with pytest.raises(TypeError, match="options"):
        cls(options={"api_key": "k"})
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    h1, h2 = p.http_client(), p.http_client()
    assert h1 is not h2 and isinstance(h1, drovik.HttpClientHandle)


async def test_provider_class_calls_and_retry_config(srv):
    p = drovik.AnthropicProvider(options=ProviderOptions(api_key="ant-key", base_url=srv.root + "/v1"))
    srv.push(anthropic_reply({"type": "text", "text": "hi there"}))
    r = await p.complete(MSGS)
    assert r.content == "hi there"
    # the provider class raises the module's own errors
    srv.push(Canned(status=401, body={}))
    with pytest.raises(drovik.AuthError):
        await p.complete(MSGS)
    with pytest.raises(TypeError, match="messages"):
        p.complete("not a list")

    g = drovik.GeminiProvider(options=ProviderOptions(api_key="gem-key", base_url=srv.root + "/v1beta"))
    srv.push(sse({"candidates": [{"content": {"parts": [{"text": "streamed"}]}, "finishReason": "STOP"}]}))
    chunks = [c async for c in g.stream(MSGS)]
    assert [c.get("delta") for c in chunks] == ["streamed"]

    cfg = drovik.RetryConfig(max_retries=2, initial_delay_ms=1, max_delay_ms=2, jitter=False)
    with pytest.raises(TypeError, match="config"):
        p.with_retry_config(None)
    retrying = p.with_retry_config(cfg)
    assert type(retrying) is drovik.AnthropicProvider and retrying is not p
    cfg.max_retries = 0  # copied at the call
    # a transient failure is retried on the provider that carries the setting, not on the receiver
    srv.push(Canned(status=503, body={}), anthropic_reply({"type": "text", "text": "after retry"}))
    assert (await retrying.complete(MSGS)).content == "after retry"
    srv.push(Canned(status=503, body={}), anthropic_reply({"type": "text", "text": "unused"}))
    with pytest.raises(drovik.ProviderError):
        await p.complete(MSGS)
    srv.requests.clear()


# ---- the OpenAI-compatible services over a socket ---------------------------------------------------------------

@pytest.fixture
def oai():
    from mock_openai import MockOpenAI

    with MockOpenAI() as s:
        yield s


@pytest.mark.parametrize("cls_name", [name for name, _, _ in PRESETS if name not in ("AnthropicProvider", "GeminiProvider")])
async def test_preset_services_reach_a_given_base_url(oai, cls_name):
    p = getattr(drovik, cls_name)(options=ProviderOptions(api_key="svc-key", base_url=oai.url, model="m-1"))
    assert (await p.complete(MSGS)).content == "hello"
    req = oai.requests[-1]
    assert req["path"] == "/v1/chat/completions"
    assert req["headers"]["Authorization"] == "Bearer svc-key"
    assert req["body"]["model"] == "m-1"
    chunks = [c async for c in p.stream(MSGS)]
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello!"
    # the factory of the same service builds the same provider
    factory = getattr(CompletionModel, cls_name[: -len("Provider")].lower())
    m = factory(options=ProviderOptions(api_key="svc-key", base_url=oai.url))
    assert (await m.complete(MSGS)).content == "hello"


async def test_bedrock_takes_its_key_variable_and_a_gateway(oai, monkeypatch):
    monkeypatch.delenv("AWS_BEARER_TOKEN_BEDROCK", raising=False)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIA-not-a-bearer-token")
    with pytest.raises(drovik.AuthError, match="AWS_BEARER_TOKEN_BEDROCK"):
        CompletionModel.bedrock(options=drovik.BedrockOptions(region="us-east-1"))
    monkeypatch.setenv("AWS_BEARER_TOKEN_BEDROCK", "bedrock-api-key")
    m = CompletionModel.bedrock(options=drovik.BedrockOptions(region="us-east-1", base_url=oai.url))
    assert (await m.complete(MSGS)).content == "hello"
    assert oai.requests[-1]["headers"]["Authorization"] == "Bearer bedrock-api-key"


async def test_azure_and_bedrock_classes(oai, monkeypatch):
    with pytest.raises(TypeError):
        drovik.AzureOpenAiProvider()
    with pytest.raises(TypeError, match="options"):
        drovik.AzureOpenAiProvider(options=None)
    with pytest.raises(TypeError, match="options"):
        drovik.BedrockProvider(options=ProviderOptions())
    az = drovik.AzureOpenAiProvider(options=drovik.AzureOptions(resource_name="res", deployment_name="dep",
                                                                 api_key="az-key", base_url=oai.root))
    assert (az.model_id, repr(az)) == ("dep", "AzureOpenAiProvider(model_id='dep')")
    assert (await az.complete(MSGS)).content == "hello"
    assert oai.requests[-1]["path"].startswith("/openai/deployments/dep/chat/completions?api-version=")
    assert oai.requests[-1]["headers"]["api-key"] == "az-key"

    monkeypatch.setenv("AWS_BEARER_TOKEN_BEDROCK", "br-key")
    br = drovik.BedrockProvider(options=drovik.BedrockOptions(region="eu-west-1", base_url=oai.url))
    assert repr(br) == "BedrockProvider(model_id='anthropic.claude-sonnet-4-5-20250929-v1:0')"
    chunks = [c async for c in br.stream(MSGS)]
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello!"
    assert oai.requests[-1]["headers"]["Authorization"] == "Bearer br-key"
    again = br.with_retry_config(drovik.RetryConfig())
    assert type(again) is drovik.BedrockProvider and again.model_id == br.model_id


def test_openai_provider_class(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(drovik.AuthError, match="OPENAI_API_KEY"):
        drovik.OpenAiProvider()
    p = drovik.OpenAiProvider(options=ProviderOptions(api_key="k"))
    for missing in ("complete", "stream", "model_id"):
        assert not hasattr(p, missing)
    assert repr(p).startswith("<drovik.OpenAiProvider object at ") or repr(p).startswith("<builtins.OpenAiProvider")
    q = p.with_retry_config(drovik.RetryConfig())
    assert type(q) is drovik.OpenAiProvider and q is not p
    assert isinstance(q.http_client(), drovik.HttpClientHandle)


async def test_stream_usage_reaches_the_run_through_the_usage_recording_wrapper(srv):
    class Counting(drovik.UsageEmitter):
        def __init__(self):
            super().__init__()
            self.events = []

        def emit(self, event):
            self.events.append(event)

    emitter = Counting()
    for make, events in [
        (anthropic_at, [{"type": "message_start", "message": {"model": "claude-mock", "usage": {"input_tokens": 11, "output_tokens": 1}}},
                        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hi"}},
                        {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 4}},
                        {"type": "message_stop"}]),
        (gemini_at, [{"candidates": [{"content": {"parts": [{"text": "hi"}]}}]},
                     {"candidates": [{"finishReason": "STOP"}],
                      "usageMetadata": {"promptTokenCount": 11, "candidatesTokenCount": 4, "totalTokenCount": 15}}]),
    ]:
        model = drovik.UsageRecordingCompletionModel(make(srv), emitter, "cloud", "00000000-0000-4000-8000-000000000001")
        srv.push(sse(*events))

        @drovik.step
        async def read(ctx, ev):
            chunks = [c async for c in model.as_model().stream(MSGS)]
            return drovik.StopEvent(result="".join(c.get("delta") or "" for c in chunks))

        result = await (await drovik.Workflow("w", [read]).run()).result()
        assert result.result == "hi"
        # The stream's usage reaches the run that read it; the wrapper's event was sent when the stream was
        # opened, with zero counters.
        usage = result.usage_total
        assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (11, 4, 15)
        ev = emitter.events[-1]
        assert (ev.provider, ev.prompt_tokens, ev.completion_tokens, ev.total_tokens) == ("cloud", 0, 0, 0)
    assert len(emitter.events) == 2


# ---- what every provider shares ---------------------------------------------------------------------------------

def openai_at(srv, **kw):
    return CompletionModel.openai(options=ProviderOptions(api_key="oai-key", base_url=srv.root + "/v1", **kw))


@pytest.mark.parametrize("make, events", [
    (openai_at, [{"id": "c1", "object": "chat.completion.chunk", "model": "m",
                  "choices": [{"index": 0, "delta": {"content": "part"}, "finish_reason": None}]}]),
    (anthropic_at, [{"type": "message_start", "message": {"model": "claude-mock", "usage": {"input_tokens": 1}}},
                    {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "part"}}]),
    (gemini_at, [{"candidates": [{"content": {"parts": [{"text": "part"}]}}]}]),
])
async def test_a_stream_that_ends_without_the_end_event_fails(srv, make, events):
    # A whole reply that is no event stream, and an event stream closed cleanly before its end event: neither is
    # an empty or partial success.
    for canned in (anthropic_reply({"type": "text", "text": "hello"}), Canned(body="plain text"), sse(*events)):
        srv.push(canned)
        with pytest.raises(drovik.DrovikError, match="stream ended before the reply was complete"):
            await collect(make(srv).stream(MSGS))


def call_fragment(name=None, arguments=None, **ids):
    function = {k: v for k, v in (("name", name), ("arguments", arguments)) if v is not None}
    return {**ids, "type": "function", "function": function}


F, G = {"id": "", "name": "f", "arguments": {"a": 1}}, {"id": "", "name": "g", "arguments": {"b": 2}}


@pytest.mark.parametrize("chunks, calls", [
    # Services that send each call whole, without index or id: one call per chunk, or several in one chunk.
    ([[call_fragment("f", '{"a":1}')], [call_fragment("g", '{"b":2}')]], [F, G]),
    ([[call_fragment("f", '{"a":1}'), call_fragment("g", '{"b":2}')]], [F, G]),
    ([[call_fragment("f", '{"a":1}')], [call_fragment("f", '{"a":2}')]], [F, {**F, "arguments": {"a": 2}}]),
    # ... or each call under index 0.
    ([[call_fragment("f", '{"a":1}', index=0, id="c1")], [call_fragment("g", '{"b":2}', index=0, id="c2")]],
     [{**F, "id": "c1"}, {**G, "id": "c2"}]),
    ([[call_fragment("f", '{"a":1}', index=0)], [call_fragment("g", '{"b":2}', index=0)]], [F, G]),
    # Fragments of one call: by index, by id, or following the call they continue.
    ([[call_fragment("f", '{"a"', index=0), call_fragment("g", "", index=1)], [call_fragment(None, ":1}", index=0)],
      [call_fragment(None, '{"b":2}', index=1)]], [F, G]),
    ([[call_fragment("f", '{"a"', id="c1")], [call_fragment(None, ":1}", id="c1")]], [{**F, "id": "c1"}]),
    ([[call_fragment("f", '{"a"', index=0, id="c1")], [call_fragment("f", ":1}", index=0, id="c1")]],
     [{**F, "id": "c1"}]),
    ([[call_fragment("f", '{"a"')], [call_fragment(None, ":1}")]], [F]),
    ([[call_fragment("f", '{"a"')], [call_fragment("f", ":1}")]], [F]),
])
async def test_streamed_tool_calls_are_joined_call_by_call(srv, chunks, calls):
    events = [{"choices": [{"index": 0, "delta": {"tool_calls": fragments}, "finish_reason": None}]}
              for fragments in chunks]
    events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]})
    srv.push(sse(*events))
    got = [c["tool_calls"] for c in await collect(openai_at(srv).stream(MSGS)) if c["tool_calls"]]
    assert got == [calls]


Q = "?api_key=k&x=1"


def fal_run(base):
    fal = drovik.FalProvider(options=drovik.FalOptions(api_key="fal-key", base_url=base + Q))
    return fal.run(drovik.ComputeRequest(model="owner/app", input={}))


def compat(base):
    return drovik.OpenAiCompatProvider(config=drovik.OpenAiCompatConfig(
        provider_name="p", base_url=base + "/v1" + Q, api_key="k", default_model="m"))


# (build and call against the server's root, the path the request must reach)
BASE_URLS_WITH_A_QUERY = [
    (lambda b: CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=b + "/v1" + Q)).complete(MSGS),
     "/v1/chat/completions" + Q),
    (lambda b: drovik.GroqProvider(options=ProviderOptions(api_key="k", base_url=b + "/v1" + Q)).complete(MSGS),
     "/v1/chat/completions" + Q),
    (lambda b: drovik.AnthropicProvider(options=ProviderOptions(api_key="k", base_url=b + "/v1" + Q)).complete(MSGS),
     "/v1/messages" + Q),
    (lambda b: drovik.GeminiProvider(options=ProviderOptions(api_key="k", base_url=b + "/v1beta" + Q)).complete(MSGS),
     "/v1beta/models/gemini-2.5-flash:generateContent" + Q),
    (lambda b: collect(drovik.GeminiProvider(options=ProviderOptions(api_key="k", base_url=b + Q)).stream(MSGS)),
     "/models/gemini-2.5-flash:streamGenerateContent" + Q + "&alt=sse"),
    (lambda b: drovik.AzureOpenAiProvider(options=drovik.AzureOptions(
        "res", "dep", api_key="k", base_url=b + Q, api_version="v1")).complete(MSGS),
     "/openai/deployments/dep/chat/completions" + Q + "&api-version=v1"),
    (lambda b: drovik.BedrockProvider(options=drovik.BedrockOptions(
        "us-east-1", api_key="k", base_url=b + "/v1" + Q)).complete(MSGS), "/v1/chat/completions" + Q),
    (lambda b: compat(b).complete(MSGS), "/v1/chat/completions" + Q),
    (lambda b: drovik.EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=b + "/v1" + Q)).embed(["t"]),
     "/v1/embeddings" + Q),
    (lambda b: compat(b).embedding_model(model="e", dimensions=3).embed(["t"]), "/v1/embeddings" + Q),
    (fal_run, "/owner/app" + Q),
]


@pytest.mark.parametrize("call, path", BASE_URLS_WITH_A_QUERY)
async def test_a_base_url_with_a_query_keeps_it_after_the_path(srv, call, path):
    srv.push(Canned(status=400, body={"error": {"message": "refused", "type": "invalid_request_error"}}))
    with pytest.raises(Exception):
        await call(srv.root)
    assert srv.requests[-1]["path"] == path


def provider_instances():
    opts = ProviderOptions(api_key="k")
    made = {name: getattr(drovik, name)(options=opts) for name, _, _ in PRESETS}
    made["AzureOpenAiProvider"] = drovik.AzureOpenAiProvider(options=drovik.AzureOptions("r", "d", api_key="k"))
    made["BedrockProvider"] = drovik.BedrockProvider(options=drovik.BedrockOptions("us-east-1", api_key="k"))
    made["OpenAiCompatProvider"] = compat("http://127.0.0.1:9")
    made["FalProvider"] = drovik.FalProvider(options=drovik.FalOptions(api_key="k"))
    made["CompletionModel"] = CompletionModel.openai(options=opts)
    return made


@pytest.mark.parametrize("method", ["complete", "stream"])
def test_argument_count_and_keyword_errors_use_pythons_texts(method):
    for cls_name, provider in provider_instances().items():
        if method == "stream" and cls_name in ("FalProvider", "CompletionModel"):
            continue  # their streams take on_chunk too: below
        full = f"{cls_name}.{method}()"
        # (args, kwargs, text); each a shape Python itself refuses before any value is looked at
        cases = [
            ((MSGS, None, None), {}, f"{full} takes from 1 to 2 positional arguments but 3 were given"),
            ((), {}, f"{full} missing 1 required positional argument: 'messages'"),
            ((MSGS,), {"messages": MSGS}, f"{full} got multiple values for argument 'messages'"),
            ((MSGS,), {"bogus": 1}, f"{full} got an unexpected keyword argument 'bogus'"),
            ((), {"options": None}, f"{full} missing 1 required positional argument: 'messages'"),
        ]
        for args, kwargs, text in cases:
            with pytest.raises(TypeError) as info:
                getattr(provider, method)(*args, **kwargs)
            assert str(info.value) == text, cls_name
    if method == "stream":
        fal = provider_instances()["FalProvider"]
        for args, kwargs, text in [
            ((), {}, "missing 2 required positional arguments: 'messages' and 'on_chunk'"),
            ((MSGS, None, None, None), {}, "takes from 2 to 3 positional arguments but 4 were given"),
            ((MSGS, print), {"on_chunk": print}, "got multiple values for argument 'on_chunk'"),
        ]:
            with pytest.raises(TypeError) as info:
                fal.stream(*args, **kwargs)
            assert str(info.value) == "FalProvider.stream() " + text
        with pytest.raises(TypeError) as info:
            CompletionModel.openai(options=ProviderOptions(api_key="k")).stream(MSGS, None, None, None)
        assert str(info.value) == "CompletionModel.stream() takes from 1 to 3 positional arguments but 4 were given"
