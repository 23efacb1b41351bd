"""Conversations that carry tool calls: assistant turns built by hand with `tool_calls`, sent in the OpenAI
wire format and taken back from a reply, and the misspelt-keyword errors of the message constructors."""
import pytest

from drovik import ChatMessage, CompletionModel, CompletionOptions, ContentPart, ProviderOptions, ToolCall, ToolDef
from mock_openai import MockOpenAI, Reply


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def tool_call_reply(calls):
    return Reply(kind="json", body={
        "id": "chatcmpl-2", "object": "chat.completion", "created": 1, "model": "gpt-mock",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": cid, "type": "function", "function": {"name": name, "arguments": args}}
                           for cid, name, args in calls]}}],
        "usage": {"prompt_tokens": 9, "completion_tokens": 4, "total_tokens": 13},
    })


async def test_hand_built_tool_round_trip(srv):
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
    weather = ToolDef(name="weather", description="weather of a city",
                      parameters={"type": "object", "properties": {"city": {"type": "string"}}}, handler=None)
    opts = CompletionOptions(tools=[weather])
    convo = [ChatMessage.system("be brief"), ChatMessage.user("weather in Oslo and Rome?")]

    srv.push(tool_call_reply([("call_1", "weather", '{"city": "Oslo"}'), ("call_2", "weather", '{"city":"Rome"}')]))
    first = await model.complete(convo, opts)
    assert first.finish_reason == "tool_calls"
    calls = first.tool_calls
    assert [(c.id, c.name, c.arguments) for c in calls] == [
        ("call_1", "weather", {"city": "Oslo"}), ("call_2", "weather", {"city": "Rome"})]
    assert [t["function"]["name"] for t in srv.last_body["tools"]] == ["weather"]

    convo.append(ChatMessage.assistant(first.content or "", tool_calls=calls))
    for c, answer in zip(calls, ["-3C snow", "18C sun"]):
        convo.append(ChatMessage.tool_result_parts(call_id=c.id, name=c.name, parts=[ContentPart.text(text=answer)]))
    srv.push(Reply.chat("Oslo is cold, Rome is mild."))
    final = await model.complete(convo, opts)
    assert final.content == "Oslo is cold, Rome is mild."

    sent = srv.last_body["messages"]
    assert [m["role"] for m in sent] == ["system", "user", "assistant", "tool", "tool"]
    assert sent[2] == {"role": "assistant", "content": None, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "weather", "arguments": '{"city":"Oslo"}'}},
        {"id": "call_2", "type": "function", "function": {"name": "weather", "arguments": '{"city":"Rome"}'}}]}
    assert [(m["tool_call_id"], m["content"]) for m in sent[3:]] == [("call_1", "-3C snow"), ("call_2", "18C sun")]


async def test_assistant_text_beside_tool_calls_is_kept(srv):
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
    call = ToolCall(id="c9", name="lookup", arguments={"q": "x"})
    for msg in [ChatMessage.assistant("let me look", tool_calls=[call]),
                ChatMessage("assistant", "let me look", tool_calls=(call,))]:
        await model.complete([ChatMessage.user("q"), msg])
        wire = srv.last_body["messages"][1]
        assert wire["content"] == "let me look"
        assert wire["tool_calls"][0]["function"] == {"name": "lookup", "arguments": '{"q":"x"}'}


@pytest.mark.parametrize("build, exc, text", [
    (lambda c: ChatMessage("user", "x", tool_calls=[c]), ValueError,
     "tool_calls are only allowed on assistant messages, not on role 'user'"),
    (lambda c: ChatMessage("tool", "x", tool_calls=[c]), ValueError,
     "tool_calls are only allowed on assistant messages, not on role 'tool'"),
    (lambda c: ChatMessage.assistant("x", tool_calls=[{"id": "a"}]), TypeError, "ToolCall"),
    (lambda c: ChatMessage.assistant("x", tool_calls="call"), TypeError, "argument 'tool_calls'"),
    (lambda c: ChatMessage.assistant("x", [c]), TypeError, None),
    (lambda c: ChatMessage("assistant", "x", None, [c]), TypeError, None),
])
def test_tool_calls_refusals(build, exc, text):
    call = ToolCall(id="c1", name="f", arguments={})
    with pytest.raises(exc) as e:
        build(call)
    if text:
        assert text in str(e.value)


def test_empty_or_absent_tool_calls_build_plain_messages():
    assert repr(ChatMessage("user", "hi", tool_calls=[])) == "ChatMessage(role='user', content='hi')"
    assert ChatMessage.assistant("ok", tool_calls=None).role == "assistant"


@pytest.mark.parametrize("call, kw", [
    (lambda **k: ChatMessage("user", "x", **k), "timout"),
    (lambda **k: ChatMessage.user_image_url(text="a", url="u", **k), "media_typ"),
    (lambda **k: ChatMessage.assistant("x", **k), "toolcalls"),
    (lambda **k: ToolCall(id="a", name="b", arguments={}, **k), "argument"),
    (lambda **k: CompletionOptions(**k), "temprature"),
    (lambda **k: ProviderOptions(**k), "api_kye"),
])
def test_misspelt_keyword_is_named(call, kw):
    with pytest.raises(TypeError, match=rf"unexpected keyword argument '{kw}'$"):
        call(**{kw: 1})


def test_wrong_type_with_known_keywords_keeps_the_argument_error():
    with pytest.raises(TypeError, match="argument 'content'"):
        ChatMessage.user(content=None)


async def test_multimodal_user_messages_reach_the_wire(srv):
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
    await model.complete([
        ChatMessage.user_image_url(text="by url", url="https://example.invalid/a.png"),
        ChatMessage.user_image_base64(text="inline", data="iVBORw0K", media_type="image/jpeg"),
        ChatMessage.user_parts(parts=[ContentPart.text(text="two"), ContentPart.image_url(url="https://x/1.png"),
                                      ContentPart.audio_base64(data="UklGRg==", media_type="audio/wav")]),
    ])
    sent = srv.last_body["messages"]
    assert sent[0] == {"role": "user", "content": [
        {"type": "text", "text": "by url"},
        {"type": "image_url", "image_url": {"url": "https://example.invalid/a.png"}}]}
    assert sent[1]["content"][1] == {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,iVBORw0K"}}
    assert [p["type"] for p in sent[2]["content"]] == ["text", "image_url", "input_audio"]
    assert sent[2]["content"][2]["input_audio"] == {"data": "UklGRg==", "format": "wav"}
