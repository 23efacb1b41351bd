"""Model-record classes and their conversions: messages, tools, responses, usage, stream chunks, pricing, and the
mapping of model-layer errors to exceptions."""
import builtins
import dataclasses

import pytest

import drovik
from drovik import ChatMessage, ContentPart, LlmPayload, ToolDef, ToolOutput
from private_helpers import helpers

h = helpers()


# ---- ChatMessage and its parts ------------------------------------------------------------------------------------


def test_default_message_and_role_constants():
    m = ChatMessage()
    assert (m.role, m.content, repr(m)) == ("user", "", "ChatMessage(role='user', content='')")
    assert [drovik.Role.SYSTEM, drovik.Role.USER, drovik.Role.ASSISTANT, drovik.Role.TOOL] == [
        "system", "user", "assistant", "tool"]
    assert ChatMessage(drovik.Role.TOOL, "x").role == "tool"
    with pytest.raises(TypeError):
        drovik.Role()


@pytest.mark.parametrize("role", ["User", " user", "admin", ""])
def test_role_is_matched_exactly(role):
    with pytest.raises(ValueError) as info:
        ChatMessage(role, "hi")
    assert str(info.value) == f"unknown role: '{role}' (expected system, user, assistant, or tool)"


def test_arguments_are_converted_before_the_role_is_checked():
    with pytest.raises(TypeError, match="^argument 'content': 'int' object is not an instance of 'str'$"):
        ChatMessage("nobody", 5)
    with pytest.raises(TypeError, match="^argument 'role': 'None' is not an instance of 'str'$"):
        ChatMessage(None)
    with pytest.raises(TypeError, match="^argument 'content': 'None' is not an instance of 'str'$"):
        ChatMessage.user(None)


def test_parts_replace_the_text_and_the_repr_shows_text_unescaped():
    m = ChatMessage("user", "ignored", parts=[])
    assert m.content is None and repr(m) == "ChatMessage(role='user', content='')"
    quoted = ChatMessage.user("it's\nhere")
    assert repr(quoted) == "ChatMessage(role='user', content='it's\nhere')"
    img = ChatMessage.user_image_url(text="look", url="https://x/y.png")
    assert img.content is None and img.role == "user"


@pytest.mark.parametrize(
    "parts, message",
    [
        ("abc", "argument 'parts': a str is not taken as a list; pass a list or tuple of items"),
        ({"a": 1}, "argument 'parts': 'dict' object is not an instance of 'Sequence'"),
        ((p for p in []), "argument 'parts': 'generator' object is not an instance of 'Sequence'"),
        ([{"type": "text"}], "argument 'parts': 'dict' object is not an instance of 'ContentPart'"),
    ],
)
def test_parts_list_conversion_refusals(parts, message):
    with pytest.raises(TypeError) as info:
        ChatMessage.user_parts(parts=parts)
    assert str(info.value) == message


def test_content_part_reprs():
    assert repr(ContentPart.text(text="a'b")) == "ContentPart.text(text='a'b')"
    assert repr(ContentPart.image_base64(data="AA==", media_type="image/png")) == "ContentPart(image)"
    assert repr(ContentPart.audio_url(url="u")) == "ContentPart(audio)"
    assert repr(ContentPart.video_base64(data="d", media_type="video/mp4")) == "ContentPart(video)"
    with pytest.raises(TypeError):
        ContentPart.audio_url(url="u", media_type="audio/wav")


def test_tool_result_view():
    assert ChatMessage.user("x").tool_result_view() is None
    assert ChatMessage.tool("42").tool_result_view() == ("42", None)
    parts = [ContentPart.text(text="a"), ContentPart.image_url(url="u"), ContentPart.text(text="b")]
    m = ChatMessage.tool_result_parts(call_id="c1", name="search", parts=tuple(parts))
    assert (m.tool_call_id, m.name, m.content) == ("c1", "search", None)
    assert m.tool_result_view() == ("a\nb", None)
    only_image = ChatMessage.tool_result_parts(call_id="c", name="n", parts=[ContentPart.image_url(url="u")])
    assert only_image.tool_result_view() == ("", None)
    t = ChatMessage.tool("x")
    assert (t.tool_call_id, t.name, t.tool_result) == (None, None, None)


def test_messages_argument_reader_copies_in_order():
    msgs = [ChatMessage.system("s"), ChatMessage.user("u")]
    copies = h.read_messages(msgs)
    assert [(m.role, m.content) for m in copies] == [("system", "s"), ("user", "u")]
    assert copies[0] is not msgs[0]
    assert h.read_messages(()) == []
    with pytest.raises(TypeError, match="argument 'messages': 'str' object is not an instance of 'ChatMessage'"):
        h.read_messages([ChatMessage.user("a"), "b"])
    with pytest.raises(TypeError, match="argument 'messages': 'generator' object is not an instance of 'Sequence'"):
        h.read_messages(m for m in msgs)
    with pytest.raises(TypeError, match="argument 'messages': a str is not taken as a list"):
        h.read_messages("hello")


# ---- tool records ---------------------------------------------------------------------------------------------


def test_tool_definition_and_call():
    d = drovik.ToolDefinition(name="search", description="Search the web", parameters=None)
    assert repr(d) == 'ToolDefinition(name="search", description="Search the web")' and d.parameters is None
    c = drovik.ToolCall(id="c1", name="f", arguments={"a": [1]})
    args = c.arguments
    args["a"].append(2)
    assert c.arguments == {"a": [1]} and c.arguments is not c.arguments
    assert repr(c) == 'ToolCall(id="c1", name="f")'
    with pytest.raises(TypeError):
        drovik.ToolDefinition("a", "b", {})


def test_llm_payload_forms():
    t = LlmPayload.text("hi")
    assert (t.kind, t.text_value, t.value, t.provider) == ("text", "hi", None, None)
    assert repr(LlmPayload.text("a" * 50)) == 'LlmPayload.text("' + "a" * 40 + '")'
    assert repr(LlmPayload.text('"hi"\n')) == r'LlmPayload.text("\"hi\"\n")'
    j = LlmPayload.json({"k": 1})
    assert (j.kind, j.value, repr(j)) == ("json", {"k": 1}, "LlmPayload.json(...)")
    raw = LlmPayload.provider_raw(provider="anthropic", value=[1])
    assert (raw.provider, repr(raw)) == ("anthropic", "LlmPayload.provider_raw(provider='anthropic', ...)")
    with pytest.raises(TypeError):
        LlmPayload()


def test_unknown_provider_is_reported_before_the_value():
    with pytest.raises(ValueError) as info:
        LlmPayload.provider_raw(provider="OpenAI", value=object())
    assert str(info.value) == ("unknown provider: 'OpenAI' (expected one of: openai, openai_compat, azure, "
                               "anthropic, gemini, responses, fal)")


def test_tool_output():
    out = ToolOutput({"x": 1})
    assert (out.data, out.llm_override, repr(out)) == ({"x": 1}, None, "ToolOutput(data=...)")
    over = ToolOutput(None, LlmPayload.text("shown"))
    assert repr(over) == "ToolOutput(data=..., llm_override=...)"
    assert over.llm_override is not over.llm_override and over.llm_override.text_value == "shown"
    with pytest.raises(TypeError, match="argument 'llm_override': 'dict' object is not an instance of 'LlmPayload'"):
        ToolOutput(1, {"kind": "text"})


def test_tool_def_fields_and_extraction():
    fn = lambda args: args  # noqa: E731
    t = ToolDef(name="search", description="d", parameters={"type": "object"}, handler=fn)
    assert t.handler is fn and t.is_exit is False and repr(t) == "ToolDef(name='search', is_exit=false)"
    with pytest.raises(TypeError, match="argument 'is_exit'"):
        ToolDef(name="a", description="b", parameters=None, handler=None, is_exit=1)

    class Mine(ToolDef):
        pass

    sub = Mine(name="sub", description="s", parameters=None, handler=None, is_exit=True)
    assert h.tool_defs(None) is None
    assert h.tool_defs([t, sub]) == [("search", "d", {"type": "object"}), ("sub", "s", None)]
    for bad, expected in [("x", "a str is not taken as a list"), ({}, "'dict' object is not an instance of 'Sequence'"),
                          ([t, 3], "'int' object is not an instance of 'ToolDef'")]:
        with pytest.raises(TypeError, match=f"^argument 'tools': {expected}"):
            h.tool_defs(bad)
    made = h.tool_def_of("n", "d", {"a": 1})
    assert (made.name, made.parameters, made.handler, made.is_exit) == ("n", {"a": 1}, None, False)


# ---- completion responses ------------------------------------------------------------------------------------

KEYS = ["content", "model", "finish_reason", "tool_calls", "usage", "cost", "timing", "images", "audio", "videos",
        "metadata", "reasoning", "citations", "artifacts"]


def test_empty_response_views():
    r = h.completion_response(None, "m")
    assert r.keys() == KEYS
    assert {k: r[k] for k in KEYS} == {
        "content": None, "model": "m", "finish_reason": None, "tool_calls": [], "usage": None, "cost": None,
        "timing": None, "images": [], "audio": [], "videos": [], "metadata": None, "reasoning": None,
        "citations": [], "artifacts": []}
    assert repr(r) == "CompletionResponse(model='m', content='')"
    with pytest.raises(KeyError):
        r["metadata_extra"]
    with pytest.raises(TypeError, match="argument 'key'"):
        r[1]
    with pytest.raises(TypeError):
        drovik.CompletionResponse()


def test_response_read_from_a_mapping_keeps_every_field():
    src = {
        "model": "gpt", "content": "Hi 'there'\n", "finish_reason": "STOP", "cost": 1, "metadata": {"b": 1, "a": 2},
        "tool_calls": [{"id": "c1", "name": "f", "arguments": {"z": 1, "a": 0}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 7, "reasoning_tokens": True},
        "timing": {"total_ms": 830, "execution_ms": None},
        "reasoning": {"text": "why", "redacted": 1},
        "citations": [{"url": "u", "start": 3}], "artifacts": [{"kind": "markdown", "content": "# x"}],
        "unknown": object(),
    }
    r = h.completion_from_py(src)
    assert (r.model, r.content, r.finish_reason, r.cost) == ("gpt", "Hi 'there'\n", "STOP", 1.0)
    assert repr(r) == "CompletionResponse(model='gpt', content='Hi 'there'\n')"
    assert r.metadata_extra == {"a": 2, "b": 1}
    assert [(c.id, c.name, c.arguments) for c in r.tool_calls] == [("c1", "f", {"a": 0, "z": 1})]
    assert list(r["tool_calls"][0]) == ["arguments", "id", "name"]
    u = r.usage
    assert (u.prompt_tokens, u.completion_tokens, u.total_tokens, u.reasoning_tokens, u.audio_output_tokens) == (
        1, 2, 7, 1, 0)
    assert r["usage"] == {"completion_tokens": 2, "prompt_tokens": 1, "total_tokens": 7}
    assert list(r["usage"]) == ["completion_tokens", "prompt_tokens", "total_tokens"]
    assert repr(r.timing) == "RequestTiming(queue_ms=None, execution_ms=None, total_ms=Some(830))"
    assert r["reasoning"] == {"redacted": True, "text": "why"}
    assert r["citations"] == [{"metadata": None, "start": 3, "url": "u"}]
    assert r["artifacts"] == [{"content": "# x", "kind": "markdown"}]
    # An object of the class itself is copied.
    again = h.completion_from_py(r)
    assert again is not r and again.content == r.content


@dataclasses.dataclass
class Reply:
    model: str
    content: str


@pytest.mark.parametrize(
    "src, message",
    [
        ({"content": "x"}, "missing field `model`"),
        ({"model": None}, "unexpected type: 'None' is not an instance of 'str'"),
        ({"model": "m", "tool_calls": None}, "expected a sequence"),
        ({"model": "m", "cost": "1"}, "unexpected type"),
        ({"model": "m", 1: "x"}, "dict keys must have type str"),
        ({"model": "m", "usage": {"prompt_tokens": 1, "completion_tokens": 1}}, "missing field `total_tokens`"),
        ({"model": "m", "tool_calls": [{"id": "a", "name": "b", "arguments": 1}, {"id": "c", "arguments": 1}]},
         "missing field `name`"),
        (["model", "m"], "unexpected type: 'list' object is not an instance of 'Mapping'"),
        ({"model": "m", "metadata": b"x"}, "unsupported type bytes"),
        ({"model": "m", "metadata": 2**64}, "JSON number out of range"),
    ],
)
def test_response_mapping_failures(src, message):
    with pytest.raises(TypeError) as info:
        h.completion_from_py(src)
    assert message in str(info.value)


def test_response_from_dataclass_and_minimal_mapping():
    r = h.completion_from_py(Reply(model="m", content="c"))
    assert (r.model, r.content) == ("m", "c")
    minimal = h.completion_from_py({"model": "m", "content": None, "metadata": None})
    assert (minimal.content, minimal.metadata_extra, minimal.tool_calls, minimal.usage) == (None, None, [], None)


# ---- embedding responses -------------------------------------------------------------------------------------


def test_embedding_response_mapping():
    e = h.embedding_from_py({"embeddings": ({0.1, 0.5}, [1, 2]), "model": "m", "metadata": None,
                             "usage": {"prompt_tokens": 3, "completion_tokens": 0, "total_tokens": 3}, "x": 1})
    assert sorted(e.embeddings[0]) == [pytest.approx(0.1), 0.5] and e.embeddings[1] == [1.0, 2.0]
    assert repr(e) == "EmbeddingResponse(model='m', embeddings=2)"
    assert list(e.usage) == ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens",
                             "cached_input_tokens", "audio_input_tokens", "audio_output_tokens"]
    assert e.metadata is None and e.cost is None and e.timing is None
    # A 32-bit value: 0.1 is narrowed.
    assert e.embeddings[0][0] != 0.1 or e.embeddings[0][1] != 0.1
    assert h.embedding_from_py(e).model == "m"
    with pytest.raises(TypeError):
        drovik.EmbeddingResponse()


@pytest.mark.parametrize(
    "src, missing",
    [({"model": "m", "metadata": 1}, "embeddings"), ({"embeddings": [], "metadata": 1}, "model"),
     ({"embeddings": [], "model": "m"}, "metadata"), ({}, "embeddings")],
)
def test_embedding_missing_fields_in_order(src, missing):
    with pytest.raises(ValueError, match=f"^missing field `{missing}`$"):
        h.embedding_from_py(src)


# ---- usage and timing decoders ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "src, expected",
    [
        (None, None),
        ({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
         {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15, "reasoning_tokens": 0,
          "cached_input_tokens": 0, "audio_input_tokens": 0, "audio_output_tokens": 0}),
        ({"prompt_tokens": 4294967295, "completion_tokens": True, "total_tokens": 0, "other": "x"},
         {"prompt_tokens": 4294967295, "completion_tokens": 1, "total_tokens": 0, "reasoning_tokens": 0,
          "cached_input_tokens": 0, "audio_input_tokens": 0, "audio_output_tokens": 0}),
    ],
)
def test_usage_decoder_reads(src, expected):
    assert h.usage_from_py(src) == expected


@pytest.mark.parametrize(
    "src, message",
    [
        ({"prompt_tokens": 1}, "missing field `completion_tokens`"),
        ({"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 4294967296}, "out of range integral type"),
        ({"prompt_tokens": -1, "completion_tokens": 1, "total_tokens": 1}, "out of range integral type"),
        ({"prompt_tokens": 1.0, "completion_tokens": 1, "total_tokens": 1}, "cannot be interpreted as an integer"),
        ([1, 2, 3], "invalid type: sequence, expected struct TokenUsage"),
        (drovik.TokenUsage(prompt_tokens=1), "expected struct TokenUsage"),
    ],
)
def test_usage_decoder_refusals(src, message):
    with pytest.raises(ValueError, match=message):
        h.usage_from_py(src)


def test_timing_decoder():
    assert h.timing_from_py(None) is None
    assert h.timing_from_py({"queue_ms": 1, "total_ms": None, "x": 0}) == {
        "queue_ms": 1, "execution_ms": None, "total_ms": None}
    with pytest.raises(ValueError, match="out of range"):
        h.timing_from_py({"queue_ms": -1})


def test_token_usage_class():
    u = drovik.TokenUsage(prompt_tokens=4294967295, completion_tokens=1)
    s = u.add(drovik.TokenUsage(prompt_tokens=1, total_tokens=2))
    assert (s.prompt_tokens, s.completion_tokens, s.total_tokens) == (4294967295, 1, 2)
    assert repr(drovik.TokenUsage.zero()) == "TokenUsage(prompt=0, completion=0, total=0, reasoning=0)"
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        drovik.TokenUsage(total_tokens=-1)
    with pytest.raises(TypeError, match="argument 'other'"):
        u.add({})


# ---- stream chunk dict ---------------------------------------------------------------------------------------


def test_stream_chunk_dict_keys_and_nested_forms():
    d = h.stream_chunk_dict()
    assert list(d) == ["delta", "tool_calls", "finish_reason", "reasoning_delta", "citations", "artifacts"]
    assert d["delta"] == "He" and d["finish_reason"] == "STOP" and d["reasoning_delta"] == "think"
    assert list(d["tool_calls"][0]) == ["id", "name", "arguments"]
    assert d["tool_calls"][0]["arguments"] == {"a": 1, "q": "x"}
    assert list(d["citations"][0]) == ["url", "start", "metadata"]
    assert d["artifacts"][0]["kind"] == "svg" and d["artifacts"][0]["content"] == "<svg/>"
    empty = h.stream_chunk_dict(empty=True)
    # keys of absent optional values are left out, not set to None
    assert empty == {"tool_calls": [], "citations": [], "artifacts": []}
    assert list(empty) == ["tool_calls", "citations", "artifacts"]


# ---- pricing -------------------------------------------------------------------------------------------------


def test_model_pricing_class_and_registry_functions():
    p = drovik.ModelPricing()
    assert repr(p) == "ModelPricing(input_per_million=None, output_per_million=None, per_image=None, per_second=None)"
    q = drovik.ModelPricing(input_per_million=3, output_per_million=15, per_second=0.00001)
    assert repr(q) == ("ModelPricing(input_per_million=Some(3.0), output_per_million=Some(15.0), per_image=None, "
                       "per_second=Some(1e-5))")
    assert repr(drovik.PricingEntry(input_per_million=3, output_per_million=15)) == (
        "PricingEntry(input_per_million=3, output_per_million=15, per_image=None, per_second=None)")
    assert h.model_pricing_roundtrip(q).per_second == 0.00001
    with pytest.raises(TypeError, match="argument 'input_per_million'"):
        drovik.ModelPricing(input_per_million="1")

    gpt = drovik.lookup_pricing("openai/GPT-4o-2024-08-06")
    assert (gpt.input_per_million, gpt.output_per_million, gpt.per_image) == (2.5, 10.0, None)
    drovik.register_pricing("Types-Test-Model-v2", drovik.ModelPricing(input_per_million=1.0, output_per_million=2.0,
                                                                        per_second=0.5))
    assert drovik.lookup_pricing("types-test-model").per_second == 0.5
    assert drovik.compute_video_cost("types-test-model", 4) == 2.0
    assert drovik.compute_image_cost("types-test-model", 0) is None
    drovik.register_pricing("types-half-priced", drovik.ModelPricing(input_per_million=1.0))
    assert drovik.lookup_pricing("types-half-priced") is None
    with pytest.raises(TypeError, match="argument 'pricing'"):
        drovik.register_pricing("x", drovik.PricingEntry(input_per_million=1, output_per_million=1))
    with pytest.raises(OverflowError):
        drovik.compute_image_cost("gpt-4o", -1)


# ---- error mapping with the model layer's error type -----------------------------------------------------------


@pytest.mark.parametrize(
    "kind, message, cls, text",
    [
        ("auth", "bad key", "AuthError", "bad key"),
        ("validation", "x", "ValidationError", "invalid input: x"),
        ("content_policy", "nope", "ContentPolicyError", "nope"),
        ("unsupported", "video", "UnsupportedError", "video"),
        ("serialization", "s", "DrovikError", "serialization error: s"),
        ("request", "r", "DrovikError", "request failed: r"),
        ("no_content", "", "DrovikError", "completion error: model returned no content"),
        ("tool", "t", "DrovikError", "tool error: t"),
        ("job_failed", "gpu", "ComputeError", None),
        ("media_invalid", "codec", "MediaError", None),
    ],
)
def test_model_errors_map_to_the_module_classes(kind, message, cls, text):
    with pytest.raises(drovik.DrovikError) as info:
        h.raise_model_error(kind, message)
    assert type(info.value) is getattr(drovik, cls)
    if text is not None:
        assert info.value.args == (text,)


def test_rate_limit_and_timeout_texts():
    with pytest.raises(drovik.RateLimitError, match="^rate limited: retry after 1500ms$"):
        h.raise_model_error("rate_limit", ms=1500)
    with pytest.raises(drovik.RateLimitError, match="^rate limited$"):
        h.raise_model_error("rate_limit")
    with pytest.raises(drovik.TimeoutError, match="^timed out after 20ms$") as info:
        h.raise_model_error("timeout", ms=20)
    assert not isinstance(info.value, builtins.TimeoutError)


def test_provider_http_error_carries_details_without_credentials():
    with pytest.raises(drovik.ProviderError) as info:
        h.raise_model_error("provider_http", "not found", provider="openai", status=404)
    e = info.value
    assert (e.provider, e.status, e.request_id, e.detail, e.raw_body, e.retry_after_ms) == (
        "openai", 404, "req-1", "not found", '{"error":"boom"}', None)
    for text in (str(e), e.endpoint):
        assert "secret" not in text and "k1" not in text
    assert str(e).startswith("openai HTTP 404 at ") and str(e).endswith(": not found (request-id=req-1)")


def test_provider_error_without_status():
    with pytest.raises(drovik.ProviderError) as info:
        h.raise_model_error("provider", "overloaded", provider="groq")
    e = info.value
    assert str(e) == "groq error: overloaded" and e.provider == "groq"
    assert [e.status, e.endpoint, e.request_id, e.detail, e.raw_body, e.retry_after_ms] == [None] * 6


@pytest.mark.parametrize(
    "kind, message, cls, text",
    [
        ("auth", "bad key", ValueError, "authentication failed: bad key"),
        ("validation", "x", ValueError, "invalid input: x"),
        ("timeout", "", builtins.TimeoutError, "timed out after 7ms"),
        ("rate_limit", "", RuntimeError, "rate limited: retry after 7ms"),
        ("model_not_found", "gpt-9", RuntimeError, "completion error: model not found: gpt-9"),
        ("provider", "down", RuntimeError, "groq error: down"),
    ],
)
def test_bridge_form_uses_builtin_classes_and_the_display_text(kind, message, cls, text):
    with pytest.raises(Exception) as info:
        h.raise_model_error(kind, message, provider="groq", ms=7, bridge=True)
    assert type(info.value) is cls and str(info.value) == text


# ---- content handed to Python content stores -----------------------------------------------------------------


def test_content_body_and_hint_dicts():
    body, hint = h.content_dicts("bytes", b"\x01\x02\x03")
    assert (body, hint) == ({"type": "bytes", "data": [1, 2, 3]}, {})
    assert list(h.content_dicts("provider_file", "file-1")[0].items()) == [
        ("type", "provider_file"), ("provider", "openai_compat"), ("id", "file-1")]
    assert h.content_dicts("url", "https://e.com/a.png")[0] == {"type": "url", "url": "https://e.com/a.png"}
    assert h.content_dicts("local_path", b"/tmp/a.txt")[0] == {"type": "local_path", "path": "/tmp/a.txt"}
    assert h.content_dicts("url", "u", three_d=True)[1] == {"kind_hint": "three_d_model"}
    assert list(h.content_dicts("url", "u", mime="image/png", three_d=True, size=7)[1]) == [
        "mime_type", "kind_hint", "byte_size"]
    with pytest.raises(ValueError, match="content body could not be converted: path contains invalid UTF-8"):
        h.content_dicts("local_path", b"/tmp/\xff")


def test_content_put_dispatch_awaits_the_coroutine_on_the_callers_loop():
    import asyncio

    seen = []

    async def put(body, hint):
        seen.append((body, hint, asyncio.get_running_loop()))
        await asyncio.sleep(0)
        return "handle-1"

    def sync_put(body, hint):
        return "not awaitable"

    def raising_put(body, hint):
        raise KeyError("nope")

    async def main():
        loop = asyncio.get_running_loop()
        assert await h.content_put(put, "url", "https://e.com") == "handle-1"
        assert seen[0][:2] == ({"type": "url", "url": "https://e.com"}, {}) and seen[0][2] is loop
        with pytest.raises(TypeError):
            await h.content_put(sync_put, "url", "u")
        with pytest.raises(KeyError):
            await h.content_put(raising_put, "url", "u")

    asyncio.run(main())


def test_tool_def_cycle_through_its_handler_is_collected():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    tool = ToolDef(name="t", description="", parameters=None, handler=holder)
    holder.tool = tool
    ref = weakref.ref(holder)
    del holder, tool
    gc.collect()
    assert ref() is None


# ---- finish reasons, reasoning traces, citations ------------------------------------------------------------


@pytest.mark.parametrize(
    "raw, kind, value",
    [("STOP", "stop", "stop"), ("Content_Filter", "content_filter", "content_filter"), ("tool_use", "tool_calls",
     "tool_calls"), ("function_call", "tool_calls", "tool_calls"), ("RECITATION", "safety", "safety"),
     ("end_turn", "end_turn", "end_turn"), ("max_tokens", "max_tokens", "max_tokens"), ("", "other", ""),
     (" stop", "other", " stop"), ("Weird_Reason", "other", "weird_reason")],
)
def test_finish_reason_normalisation(raw, kind, value):
    r = drovik.FinishReason.from_provider_string(raw)
    assert (r.kind, r.value) == (kind, value)


def test_finish_reason_comparison_and_repr():
    F = drovik.FinishReason.from_provider_string
    assert F("length") == F("LENGTH") and F("a") != F("b") and F("stop") != "stop"
    assert repr(F("end_turn")) == 'FinishReason(kind="end_turn", value="end_turn")'
    with pytest.raises(TypeError):
        F("stop") < F("length")
    with pytest.raises(TypeError):
        hash(F("stop"))
    with pytest.raises(TypeError, match="argument 's'"):
        F(1)


def test_reasoning_trace_and_citation():
    t = drovik.ReasoningTrace(text="x" * 100, effort="high")
    assert repr(t) == 'ReasoningTrace(text="' + "x" * 40 + '", redacted=false, effort=Some("high"))'
    assert (t.signature, t.redacted) == (None, False)
    assert repr(drovik.ReasoningTrace(text="ok")).endswith("effort=None)")
    with pytest.raises(TypeError, match="argument 'redacted'"):
        drovik.ReasoningTrace(text="x", redacted=1)
    c = drovik.Citation(url="u", title='a"b', start=10, end=5)
    assert repr(c) == 'Citation(url="u", title=Some("a\\"b"))' and (c.start, c.end, c.metadata) == (10, 5, None)
    with pytest.raises(OverflowError):
        drovik.Citation(url="u", start=-1)


def test_response_typed_views_of_reasoning_citations_and_finish_reason():
    r = h.completion_from_py({"model": "m", "finish_reason": "End_Turn",
                              "reasoning": {"text": "t", "redacted": False, "signature": "sig"},
                              "citations": [{"url": "u", "title": "T", "metadata": {"k": 1}}]})
    assert r.finish_reason == "End_Turn" and r.finish_reason_normalized().kind == "end_turn"
    assert (r.reasoning.text, r.reasoning.signature) == ("t", "sig")
    assert r["reasoning"] == {"redacted": False, "signature": "sig", "text": "t"}
    [c] = r.citations
    assert (c.url, c.title, c.metadata) == ("u", "T", {"k": 1})
    assert h.completion_response(None, "m").finish_reason_normalized() is None


# ---- artifacts ------------------------------------------------------------------------------------------------


def test_artifact_factories_and_views():
    A = drovik.Artifact
    custom = A.custom("chart", "c")
    assert (custom.kind, custom.custom_kind, custom.metadata) == ("custom", "chart", {})
    assert A.custom("k", "c", [1, 2]).metadata == [1, 2]
    md = A.markdown("# t")
    assert (md.custom_kind, md.metadata, md.title, md.language) == (None, {}, None, None)
    assert md.metadata is not md.metadata
    j = A.json({"a": 1})
    assert j.content == {"a": 1} and j.content is not j.content
    code = A.code_block("x = 1")
    assert (code.kind, code.language, code.filename, code.title) == ("code_block", None, None, None)
    assert repr(A.svg("<svg/>", "T")) == 'Artifact(kind="svg")' and A.svg("<svg/>").title is None
    with pytest.raises(TypeError):
        A()


def test_extract_inline_artifacts_and_response_view():
    assert drovik.extract_inline_artifacts("just prose") == []
    [block] = drovik.extract_inline_artifacts("see\n```python\nprint(1)\n```\n")
    assert (block.kind, block.language, block.filename, block.content) == ("code_block", "python", None, "print(1)")
    [as_json] = drovik.extract_inline_artifacts("```json\n{}\n```\n")
    assert (as_json.kind, as_json.language) == ("code_block", "json")
    with pytest.raises(TypeError, match="argument 'content'"):
        drovik.extract_inline_artifacts(None)
    r = h.completion_from_py({"model": "m", "artifacts": [{"kind": "svg", "content": "<svg/>", "title": "T"}]})
    [a] = r.artifacts
    assert (a.kind, a.content, a.title) == ("svg", "<svg/>", "T")


# ---- generated media -------------------------------------------------------------------------------------------


def test_generated_media_views_of_a_response():
    def media(kind, **extra):
        return {"media_type": kind, "metadata": None, **extra}

    r = h.completion_from_py({
        "model": "m",
        "images": [{"media": media({"type": "png"}, url="https://e.com/i.png"), "width": 64}],
        "audio": [{"media": media({"type": "m4a"}, base64="AA=="), "sample_rate": 44100, "channels": 2}],
        "videos": [{"media": media({"type": "other", "mime": "video/x-custom"}, raw_content="v"),
                    "duration_seconds": 2.1}],
    })
    [img], [aud], [vid] = r.images, r.audio, r.videos
    assert (img.width, img.height, img.media.url, img.media.media_type) == (64, None, "https://e.com/i.png",
                                                                             "image/png")
    assert img.media is not img.media
    assert (aud.sample_rate, aud.channels, aud.duration_seconds, aud.media.media_type) == (44100, 2, None,
                                                                                            "audio/mp4")
    assert vid.duration_seconds == 2.0999999046325684 and vid.media.media_type == "video/x-custom"
    assert (vid.media.url, vid.media.base64, vid.media.file_size) == (None, None, None)
    assert r["images"][0]["width"] == 64
    for cls in (drovik.MediaOutput, drovik.GeneratedImage):
        with pytest.raises(TypeError):
            cls()


def test_reader_accepts_any_mapping_and_carries_python_errors():
    import collections.abc

    class Counts(collections.abc.Mapping):
        def __init__(self, **kw):
            self._d = kw

        def __getitem__(self, k):
            if k == "boom":
                raise RuntimeError("cannot read boom")
            return self._d[k]

        def __iter__(self):
            return iter(self._d)

        def __len__(self):
            return len(self._d)

    assert h.usage_from_py(Counts(prompt_tokens=1, completion_tokens=2, total_tokens=3))["total_tokens"] == 3
    with pytest.raises(ValueError, match="RuntimeError: cannot read boom"):
        h.usage_from_py(Counts(prompt_tokens=1, boom=0))

    @dataclasses.dataclass
    class Partial:
        model: str
        content: str = "x"

    p = Partial("m")
    del p.__dict__["content"]
    with pytest.raises(TypeError, match="KeyError"):
        h.completion_from_py(p)


# ---- StreamChunk values --------------------------------------------------------------------------------------


def test_stream_chunk_values():
    empty = drovik.StreamChunk()
    assert (empty.delta, empty.finish_reason, empty.reasoning_delta) == (None, None, None)
    assert (empty.tool_calls, empty.citations, empty.artifacts) == ([], [], [])
    assert repr(empty) == "StreamChunk(delta=None, finish_reason=None)"
    call = drovik.ToolCall(id="c1", name="f", arguments={"x": [1]})
    c = drovik.StreamChunk(delta="Hel\nlo", tool_calls=(call,), finish_reason="stop", reasoning_delta="r")
    assert repr(c) == 'StreamChunk(delta=Some("Hel\\nlo"), finish_reason=Some("stop"))'
    [got] = c.tool_calls
    assert (got.id, got.name, got.arguments) == ("c1", "f", {"x": [1]}) and got is not call
    assert c.tool_calls[0] is not got  # every read builds new objects
    assert c.reasoning_delta == "r"
    with pytest.raises(AttributeError):
        c.delta = "x"


@pytest.mark.parametrize("kwargs, param", [
    ({"delta": 1}, "delta"),
    ({"finish_reason": b"stop"}, "finish_reason"),
    ({"reasoning_delta": 0.5}, "reasoning_delta"),
    ({"tool_calls": "abc"}, "tool_calls"),
    ({"tool_calls": [{"id": "c"}]}, "tool_calls"),
    ({"tool_calls": 5}, "tool_calls"),
])
def test_stream_chunk_argument_errors(kwargs, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        drovik.StreamChunk(**kwargs)
    with pytest.raises(TypeError):
        drovik.StreamChunk("positional")


# ---- StructuredResponse ----------------------------------------------------------------------------------------


def test_structured_response_values():
    r = drovik.StructuredResponse(data={"b": [1, 2.5], "a": None}, model='m"1')
    assert r.data == {"a": None, "b": [1, 2.5]} and r.data is not r.data
    assert (r.model, r.usage, r.cost, r.timing, r.metadata, r.reasoning) == ('m"1', None, None, None, None, None)
    assert (r.citations, r.artifacts) == ([], [])
    assert repr(r) == 'StructuredResponse(model="m\\"1")'
    usage = drovik.TokenUsage(prompt_tokens=3, completion_tokens=4, total_tokens=7)
    full = drovik.StructuredResponse(data=[1], model="m", usage=usage, cost=1, metadata={"k": "v"})
    assert (full.usage.total_tokens, full.cost, full.metadata) == (7, 1.0, {"k": "v"})
    assert full.usage is not full.usage
    with pytest.raises(AttributeError):
        full.model = "x"


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"model": 1}, TypeError, "^argument 'model': "),
    ({"usage": {"prompt_tokens": 1}}, TypeError, "^argument 'usage': "),
    ({"timing": 1.5}, TypeError, "^argument 'timing': "),
    ({"cost": "free"}, TypeError, "^argument 'cost': "),
    ({"data": object()}, TypeError, "^cannot serialize `object` to JSON"),
])
def test_structured_response_argument_errors(kwargs, exc, text):
    args = {"data": {}, "model": "m"}
    args.update(kwargs)
    with pytest.raises(exc, match=text):
        drovik.StructuredResponse(**args)
    with pytest.raises(TypeError):
        drovik.StructuredResponse(data={})  # model is required


# ---- CompletionRequest ---------------------------------------------------------------------------------------


def test_completion_request_values():
    empty = drovik.CompletionRequest(messages=[])
    assert repr(empty) == "CompletionRequest(messages=0, tools=0, temperature=None, max_tokens=None)"
    assert (empty.tools, empty.modalities, empty.response_format, empty.model) == ([], None, None, None)
    tool = drovik.ToolDefinition(name="f", description="d", parameters={"type": "object"})
    msgs = (ChatMessage.system("s"), ChatMessage.user("u"))
    r = drovik.CompletionRequest(messages=msgs, tools=[tool], temperature=0.7, max_tokens=4294967295, top_p=1,
                                 response_format=drovik.ResponseFormat.json_object().to_dict(), model="m",
                                 modalities=("text", "image"))
    assert repr(r) == "CompletionRequest(messages=2, tools=1, temperature=Some(0.7), max_tokens=Some(4294967295))"
    assert r.temperature == 0.699999988079071 and r.top_p == 1.0
    assert [(m.role, m.content) for m in r.messages] == [("system", "s"), ("user", "u")]
    assert r.messages is not r.messages and r.messages[0] is not msgs[0]
    assert [t.name for t in r.tools] == ["f"] and r.tools[0] is not tool
    assert (r.response_format, r.model, r.modalities) == ({"type": "json_object"}, "m", ["text", "image"])
    assert drovik.CompletionRequest(messages=[], response_format=None, tools=None).tools == []


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"messages": "hi"}, TypeError, "^argument 'messages': "),
    ({"messages": None}, TypeError, "^argument 'messages': "),
    ({"messages": [ChatMessage.user("a"), "b"]}, TypeError, "^argument 'messages': "),
    ({"tools": [{"name": "f"}]}, TypeError, "^argument 'tools': "),
    ({"modalities": "text"}, TypeError, "^argument 'modalities': "),
    ({"modalities": ["text", 1]}, TypeError, "^argument 'modalities': "),
    ({"temperature": "hot"}, TypeError, "^argument 'temperature': "),
    ({"top_p": []}, TypeError, "^argument 'top_p': "),
    ({"max_tokens": 1.5}, TypeError, "^argument 'max_tokens': "),
    ({"max_tokens": 4294967296}, OverflowError, "out of range"),
    ({"max_tokens": -1}, OverflowError, "out of range"),
    ({"model": 3}, TypeError, "^argument 'model': "),
    ({"response_format": object()}, TypeError, "^cannot serialize"),
])
def test_completion_request_argument_errors(kwargs, exc, text):
    args = {"messages": []}
    args.update(kwargs)
    with pytest.raises(exc, match=text):
        drovik.CompletionRequest(**args)


def test_completion_request_is_keyword_only():
    with pytest.raises(TypeError):
        drovik.CompletionRequest([])
    with pytest.raises(TypeError, match="messags"):
        drovik.CompletionRequest(messags=[])
