"""OpenAiProvider.text_to_speech against the loopback OpenAI server: the body and headers sent, the clip built
from the reply, the server's errors and the argument checks made before anything is sent."""
import asyncio
import base64

import pytest

import drovik
from drovik import AudioResult, OpenAiProvider, ProviderOptions, SpeechRequest
from mock_openai import MockOpenAI, Reply

AUDIO = bytes(range(256)) * 3  # not valid UTF-8: the body must travel as bytes


@pytest.fixture
def oai():
    with MockOpenAI() as s:
        yield s


def provider(oai, key="tts-key"):
    return OpenAiProvider(options=ProviderOptions(api_key=key, base_url=oai.url + "//"))


def audio_reply(content_type):
    return Reply(kind="json", body=AUDIO, content_type=content_type)


@pytest.mark.parametrize("content_type,media_type", [("audio/wav", "audio/wav"), (None, "audio/mpeg")])
async def test_speech_reply_becomes_one_clip(oai, content_type, media_type):
    oai.push(audio_reply(content_type))
    result = await provider(oai).text_to_speech(SpeechRequest(text="hello there"))
    assert type(result) is AudioResult
    [clip] = result.audio
    assert base64.b64decode(clip.media.base64) == AUDIO
    assert clip.media.media_type == media_type
    assert result.cost is None and result.timing.total_ms is not None
    [sent] = oai.requests
    assert (sent["method"], sent["path"]) == ("POST", "/v1/audio/speech")
    assert sent["headers"]["Authorization"] == "Bearer tts-key"
    assert sent["body"] == {"model": "tts-1", "input": "hello there", "voice": "alloy", "response_format": "mp3"}


async def test_request_fields_and_parameters_reach_the_body(oai):
    req = SpeechRequest(text="hi", voice="nova", voice_url="https://v.example/x", language="de", speed=1.25,
                        model="tts-1-hd", parameters={"voice": "other", "input": "x", "seed": 7})
    oai.push(audio_reply("audio/mpeg"))
    await provider(oai).text_to_speech(request=req)
    # The request's own fields win over parameters; the language is not sent; unknown keys are added.
    assert oai.last_body == {"model": "tts-1-hd", "input": "hi", "voice": "nova", "response_format": "mp3",
                             "speed": 1.25, "voice_url": "https://v.example/x", "seed": 7}


async def test_one_request_object_serves_concurrent_calls(oai):
    req = SpeechRequest(text="same", voice="echo")
    p = provider(oai)
    results = await asyncio.gather(*(p.text_to_speech(req) for _ in range(4)))
    assert all(type(r) is AudioResult for r in results)
    assert [r["body"]["input"] for r in oai.requests] == ["same"] * 4
    assert (req.text, req.voice, req.speed) == ("same", "echo", None)


@pytest.mark.parametrize("reply,exc,check", [
    (Reply.error(401, "bad key tts-key"), drovik.AuthError, lambda e: str(e) == "authentication failed"),
    (Reply.error(429, headers={"retry-after": "2"}), drovik.RateLimitError, lambda e: "2000ms" in str(e)),
    (Reply.error(500, "boom"), drovik.ProviderError, lambda e: (e.provider, e.status) == ("openai", 500)),
    (Reply.error(404, "no such route"), drovik.ProviderError, lambda e: e.status == 404),
])
async def test_server_errors(oai, reply, exc, check):
    oai.push(reply)
    with pytest.raises(exc) as e:
        await provider(oai).text_to_speech(SpeechRequest(text="x"))
    assert check(e.value), str(e.value)
    assert "tts-key" not in str(e.value)


@pytest.mark.parametrize("call,text", [
    (lambda p: p.text_to_speech("hello"), "request"),
    (lambda p: p.text_to_speech({"text": "hello"}), "request"),
    (lambda p: p.text_to_speech(drovik.MusicRequest(prompt="x")), "request"),
    (lambda p: p.text_to_speech(), "request"),
    (lambda p: p.text_to_speech(SpeechRequest(text="a"), SpeechRequest(text="b")), None),
    (lambda p: p.text_to_speech(requests=SpeechRequest(text="a")), "requests"),
])
async def test_bad_arguments_raise_before_sending(oai, call, text):
    with pytest.raises(TypeError, match=text):
        call(provider(oai))
    assert oai.requests == []


def test_without_a_running_loop(oai):
    with pytest.raises(RuntimeError):
        provider(oai).text_to_speech(SpeechRequest(text="x"))
    assert oai.requests == []
