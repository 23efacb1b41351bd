"""Value classes pickle through their JSON form: round trips of every record shape, the restorer's refusals,
and a message kept in context state staying a value (a fresh copy on each read) instead of a live object."""
import pickle

import pytest

from drovik import (
    Artifact,
    ChatMessage,
    Citation,
    ReasoningTrace,
    ContentPart,
    LlmPayload,
    StopEvent,
    TokenUsage,
    ToolCall,
    ToolDefinition,
    Workflow,
    step,
)

CALL = ToolCall(id="c1", name="lookup", arguments={"q": ["a", 1, 2.5, None, True], "deep": {"z": 1, "a": {}}})

VALUES = [
    ChatMessage(),
    ChatMessage.system("it's\nquoted \"text\" é"),
    ChatMessage.assistant("", tool_calls=[CALL, ToolCall(id="c2", name="x", arguments=None)]),
    ChatMessage.user_image_url(text="see", url="https://example.invalid/a.png"),
    ChatMessage.user_image_base64(text="b", data="QUJD", media_type="image/png"),
    ChatMessage.user_audio(text="hear", url="u"),
    ChatMessage.user_video_base64(text="v", data="AA==", media_type="video/mp4"),
    ChatMessage.tool_result_parts(call_id="c1", name="lookup", parts=[ContentPart.text(text="a"),
                                                                      ContentPart.text(text="b")]),
    ChatMessage.user_parts(parts=[]),
    ContentPart.image_url(url="u", media_type=None),
    ContentPart.audio_base64(data="QQ==", media_type="audio/wav"),
    CALL,
    ToolDefinition(name="n", description="d", parameters={"type": "object", "properties": {}}),
    LlmPayload.text("shown"),
    LlmPayload.json([1, {"k": None}]),
    TokenUsage(prompt_tokens=4294967295, completion_tokens=2, total_tokens=7, audio_output_tokens=1),
    ReasoningTrace(text="because", signature="sig", redacted=True, effort="high"),
    Citation(url="https://a.invalid/x", title="t", start=1, end=9, metadata={"k": [1, None]}),
    Artifact.markdown("# head"),
    Artifact.json({"b": 1, "a": [True]}),
]


def fields(v):
    """What Python can read of a value, for comparing a copy with its original."""
    out = {"repr": repr(v), "type": type(v)}
    for name in ("role", "content", "name", "tool_call_id", "id", "arguments", "description", "parameters",
                 "prompt_tokens", "completion_tokens", "total_tokens", "audio_output_tokens", "text", "signature",
                 "redacted", "effort", "url", "title", "start", "end", "metadata", "kind"):
        if hasattr(type(v), name):
            out[name] = getattr(v, name)
    if isinstance(v, ChatMessage):
        out["view"] = v.tool_result_view()
    return out


@pytest.mark.parametrize("value", VALUES, ids=lambda v: repr(v)[:40])
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_round_trip(value, protocol):
    copy = pickle.loads(pickle.dumps(value, protocol=protocol))
    assert copy is not value
    assert fields(copy) == fields(value)
    assert pickle.dumps(copy, protocol=protocol) == pickle.dumps(value, protocol=protocol)


def test_tool_calls_survive_and_still_reach_the_wire_form():
    msg = pickle.loads(pickle.dumps(ChatMessage.assistant("x", tool_calls=[CALL])))
    text = msg.__reduce__()[1][0]
    assert '"tool_calls":[{"id":"c1","name":"lookup"' in text


@pytest.mark.parametrize("cls, text, message", [
    (ChatMessage, '{"role":"User","content":""}', "unknown variant `User`"),
    (ChatMessage, '{"content":""}', "missing field `role`"),
    (ChatMessage, '{"role":"user","content":5}', "ChatMessage"),
    (ChatMessage, '{"role":"user","content":""} x', "trailing characters"),
    (ContentPart, '{"type":"sound"}', "unknown variant `sound`"),
    (ToolCall, '{"id":"a","name":"b"}', "missing field `arguments`"),
    (TokenUsage, "null", "TokenUsage"),
])
def test_restorer_refuses_bad_text(cls, text, message):
    with pytest.raises(ValueError, match="^cannot unpickle " + cls.__name__ + ": ") as e:
        cls._from_json(text)
    assert message in str(e.value)


def test_only_the_restorers_among_module_functions_pickle():
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(ChatMessage.user)


async def test_a_message_in_context_state_is_kept_as_a_value():
    msg = ChatMessage.assistant("hi", tool_calls=[CALL])
    out = {}

    @step
    def only(ctx, ev):
        ctx.set("m", msg)
        first, second = ctx.get("m"), ctx.get("m")
        out["got"] = (first is not msg, first is not second, fields(first) == fields(msg),
                      ctx.session.get("m") is None)
        return StopEvent(result=None)

    await (await Workflow("w", [only]).run()).result()
    assert out["got"] == (True, True, True, True)



def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# The restorer reads 127 levels of arrays and objects: a record nested deeper is refused when pickled, never
# written as a pickle that cannot be loaded again.
@pytest.mark.parametrize("make", [
    lambda args: ToolCall(id="c", name="f", arguments=args),
    lambda args: ChatMessage.assistant("", tool_calls=[ToolCall(id="c", name="f", arguments=args)]),
    lambda args: ToolDefinition(name="n", description="d", parameters=args),
    lambda args: LlmPayload.json(args),
])
def test_a_record_pickles_only_as_deep_as_it_unpickles(make):
    kept, refused = [], []
    for depth in range(115, 135):
        value = make(nested(depth))
        try:
            text = pickle.dumps(value)
        except ValueError as e:
            assert str(e) == ("cannot pickle: the record nests deeper than the 127 levels of arrays and objects "
                              "that its reader takes")
            refused.append(depth)
            continue
        assert fields(pickle.loads(text)) == fields(value)
        kept.append(depth)
    assert kept and refused and max(kept) < min(refused)


async def test_a_message_too_deep_to_pickle_stays_in_context_state_as_the_object():
    msg = ChatMessage.assistant("", tool_calls=[ToolCall(id="c", name="f", arguments=nested(200))])
    out = {}

    @step
    def only(ctx, ev):
        ctx.set("m", msg)
        out["same"] = ctx.get("m") is msg
        return StopEvent(result=None)

    await (await Workflow("w", [only]).run()).result()
    assert out["same"]

async def test_a_response_from_a_service_round_trips():
    from drovik import CompletionModel, ProviderOptions
    from mock_openai import MockOpenAI, Reply

    with MockOpenAI() as srv:
        srv.push(Reply(kind="json", body={
            "id": "x", "object": "chat.completion", "created": 1, "model": "gpt-mock",
            "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                "role": "assistant", "content": "calling",
                "tool_calls": [{"id": "c", "type": "function", "function": {"name": "f", "arguments": '{"a":1}'}}]}}],
            "usage": {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7}}))
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
        resp = await model.complete([ChatMessage.user("hi")])
    copy = pickle.loads(pickle.dumps(resp))
    assert (copy.content, copy.model, copy.finish_reason) == ("calling", "gpt-mock", "tool_calls")
    assert [(c.id, c.name, c.arguments) for c in copy.tool_calls] == [("c", "f", {"a": 1})]
    assert repr(copy.usage) == repr(resp.usage)
    assert list(copy.keys()) == list(resp.keys())
    plain = ("content", "model", "finish_reason", "cost", "metadata_extra")
    assert [getattr(copy, k) for k in plain] == [getattr(resp, k) for k in plain]


async def test_an_embedding_response_round_trips():
    from drovik import EmbeddingModel, ProviderOptions
    from mock_openai import MockOpenAI

    with MockOpenAI() as srv:
        model = EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
        resp = await model.embed(["a", "b"])
    copy = pickle.loads(pickle.dumps(resp))
    names = ("embeddings", "model", "usage", "cost", "metadata")
    assert [getattr(copy, n) for n in names] == [getattr(resp, n) for n in names]
    assert repr(copy) == repr(resp)


@pytest.mark.parametrize("text", ["STOP", "tool_use", "Recitation", "Weird_Reason", "", " stop", "max_tokens"])
def test_finish_reasons_round_trip(text):
    from drovik import FinishReason

    r = FinishReason.from_provider_string(text)
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        copy = pickle.loads(pickle.dumps(r, protocol=protocol))
        assert copy == r and (copy.kind, copy.value) == (r.kind, r.value)
    with pytest.raises(ValueError, match="^cannot unpickle FinishReason: "):
        FinishReason._from_json("5")


def test_generated_media_round_trip():
    from private_helpers import helpers

    def media(kind, **extra):
        return {"media_type": kind, "metadata": {"seed": 7, "tags": ["a"]}, **extra}

    r = helpers().completion_from_py({
        "model": "m",
        "images": [{"media": media({"type": "png"}, url="https://e.invalid/i.png", file_size=12), "width": 64}],
        "audio": [{"media": media({"type": "m4a"}, base64="AA=="), "sample_rate": 44100, "channels": 2,
                   "duration_seconds": 0.1}],
        "videos": [{"media": media({"type": "other", "mime": "video/x-custom"}, raw_content="v"),
                    "duration_seconds": 2.1, "fps": 23.976}],
    })
    [img], [aud], [vid] = r.images, r.audio, r.videos
    views = {
        "image": (img, ("width", "height")),
        "audio": (aud, ("duration_seconds", "sample_rate", "channels")),
        "video": (vid, ("width", "height", "duration_seconds", "fps")),
        "media": (vid.media, ()),
    }
    for name, (value, attrs) in views.items():
        copy = pickle.loads(pickle.dumps(value))
        assert type(copy) is type(value), name
        assert [getattr(copy, a) for a in attrs] == [getattr(value, a) for a in attrs], name
        m, cm = (value, copy) if name == "media" else (value.media, copy.media)
        media_fields = ("url", "base64", "raw_content", "media_type", "file_size", "metadata")
        assert [getattr(cm, a) for a in media_fields] == [getattr(m, a) for a in media_fields], name


def test_a_3d_model_round_trips_and_refuses_missing_flags():
    from drovik import Generated3DModel

    text = ('{"media":{"media_type":{"type":"glb"},"metadata":null,"url":"https://e.invalid/m.glb"},'
            '"vertex_count":8,"has_textures":true,"has_animations":false}')
    model = Generated3DModel._from_json(text)
    copy = pickle.loads(pickle.dumps(model))
    got = [(m.vertex_count, m.face_count, m.has_textures, m.has_animations, m.media.url, m.media.media_type)
           for m in (model, copy)]
    assert got[0] == got[1] == (8, None, True, False, "https://e.invalid/m.glb", got[0][5])
    with pytest.raises(ValueError, match="missing field `has_animations`"):
        Generated3DModel._from_json('{"media":{"media_type":{"type":"glb"},"metadata":null},"has_textures":true}')
