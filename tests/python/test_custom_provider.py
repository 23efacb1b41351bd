"""Custom providers: Python objects whose `async def` methods serve the media capabilities of the model layer."""
import asyncio
import contextvars
import math
import threading

import pytest

import drovik
from drovik import (
    AudioResult,
    BackgroundRemovalRequest,
    ChatMessage,
    CompletionModel,
    CustomProvider,
    ImageRequest,
    ImageResult,
    MusicRequest,
    ProviderError,
    RetryConfig,
    SpeechRequest,
    ThreeDRequest,
    ThreeDResult,
    TranscriptionRequest,
    TranscriptionResult,
    UnsupportedError,
    UpscaleRequest,
    VideoRequest,
    VideoResult,
    VoiceCloneRequest,
    VoiceHandle,
)

MEDIA = {"url": "https://cdn.example/x", "media_type": {"type": "png"}, "metadata": {"seed": 7}}
ANSWERS = {
    "audio": {"audio": [{"media": MEDIA, "duration_seconds": 3.5}], "timing": {"total_ms": 12}, "metadata": {"a": 1},
              "cost": 0.25},
    "image": {"images": [{"media": MEDIA, "width": 1024}], "timing": {}, "metadata": None},
    "video": {"videos": [{"media": MEDIA, "fps": 24}], "timing": {}, "metadata": {}, "video_seconds": 5},
    "3d": {"models": [{"media": MEDIA, "has_textures": True, "has_animations": False}], "timing": {}, "metadata": {}},
    "text": {"text": "hello", "segments": [{"text": "hello", "start": 0, "end": 1.5}], "language": "en",
             "timing": {}, "metadata": {}},
}
VOICE = {"id": "v1", "name": "Ann", "provider": "mine", "metadata": {"k": 1}}


class Recorder:
    """A host with every capability; records (method, payload, loop thread, context value) and answers by table."""

    def __init__(self):
        self.calls = []

    def _answer(self, name, payload, answer):
        self.calls.append((name, payload, threading.get_ident(), CTX.get()))
        return answer

    async def text_to_speech(self, p): return self._answer("text_to_speech", p, ANSWERS["audio"])
    async def generate_music(self, p): return self._answer("generate_music", p, ANSWERS["audio"])
    async def generate_sfx(self, p): return self._answer("generate_sfx", p, ANSWERS["audio"])
    async def clone_voice(self, p): return self._answer("clone_voice", p, VOICE)
    async def list_voices(self, p): return self._answer("list_voices", p, [VOICE, dict(VOICE, id="v2")])
    async def delete_voice(self, p): return self._answer("delete_voice", p, {"deleted": True})
    async def generate_image(self, p): return self._answer("generate_image", p, ANSWERS["image"])
    async def upscale_image(self, p): return self._answer("upscale_image", p, ANSWERS["image"])
    async def text_to_video(self, p): return self._answer("text_to_video", p, ANSWERS["video"])
    async def image_to_video(self, p): return self._answer("image_to_video", p, ANSWERS["video"])
    async def transcribe(self, p): return self._answer("transcribe", p, ANSWERS["text"])
    async def generate_3d(self, p): return self._answer("generate_3d", p, ANSWERS["3d"])
    async def remove_background(self, p): return self._answer("remove_background", p, ANSWERS["image"])


CTX = contextvars.ContextVar("ctx", default=None)

# method, request, payload the host receives, result class
CALLS = [
    ("text_to_speech", SpeechRequest(text="hi"), {"parameters": None, "text": "hi"}, AudioResult),
    ("text_to_speech", SpeechRequest(text="hi", voice="v1", speed=1.1, parameters={"seed": 1}),
     {"parameters": {"seed": 1}, "speed": 1.100000023841858, "text": "hi", "voice": "v1"}, AudioResult),
    ("generate_music", MusicRequest(prompt="jazz", duration_seconds=5),
     {"duration_seconds": 5.0, "parameters": None, "prompt": "jazz"}, AudioResult),
    ("generate_sfx", MusicRequest(prompt="boom"), {"parameters": None, "prompt": "boom"}, AudioResult),
    ("clone_voice", VoiceCloneRequest(name="Ann", reference_urls=("u1", "u2"), language="en"),
     {"language": "en", "name": "Ann", "parameters": None, "reference_urls": ["u1", "u2"]}, VoiceHandle),
    ("generate_image", ImageRequest(prompt="cat", width=512),
     {"parameters": None, "prompt": "cat", "width": 512}, ImageResult),
    ("upscale_image", UpscaleRequest(image_url="u", scale=2.5),
     {"image_url": "u", "parameters": None, "scale": 2.5}, ImageResult),
    ("upscale_image", UpscaleRequest(image_url="u", scale=float("inf")),
     {"image_url": "u", "parameters": None, "scale": None}, ImageResult),
    ("text_to_video", VideoRequest(prompt="p", duration_seconds=float("inf")),
     {"duration_seconds": None, "parameters": None, "prompt": "p"}, VideoResult),
    ("image_to_video", VideoRequest(prompt="p"), {"parameters": None, "prompt": "p"}, VideoResult),
    ("transcribe", TranscriptionRequest(audio_url="u"),
     {"audio_url": "u", "diarize": False, "parameters": None}, TranscriptionResult),
    ("transcribe", TranscriptionRequest.from_file("a.wav", language="de"),
     {"audio_source": {"path": "a.wav", "type": "file"}, "audio_url": "", "diarize": False, "language": "de",
      "parameters": {}}, TranscriptionResult),
    ("generate_3d", ThreeDRequest(), {"parameters": None, "prompt": ""}, ThreeDResult),
    ("remove_background", BackgroundRemovalRequest(image_url="u", model="m"),
     {"image_url": "u", "model": "m", "parameters": None}, ImageResult),
]


@pytest.mark.parametrize("method, request_obj, payload, result_class", CALLS)
async def test_each_capability_sends_the_request_form_and_decodes_the_answer(method, request_obj, payload,
                                                                            result_class):
    host = Recorder()
    CTX.set("caller")
    result = await getattr(CustomProvider(host), method)(request_obj)
    assert type(result) is result_class
    [(name, got, thread, ctx)] = host.calls
    assert name == method
    assert got == payload and list(got) == sorted(payload)  # keys in ascending order
    assert thread == threading.get_ident() and ctx == "caller"  # the caller's loop and context


async def test_results_and_voices_read_back():
    p = CustomProvider(Recorder(), provider_id="mine")
    audio = await p.text_to_speech(SpeechRequest(text="x"))
    assert audio.cost == 0.25 and audio.metadata == {"a": 1} and audio.timing.total_ms == 12
    assert [a.duration_seconds for a in audio.audio] == [3.5]
    assert audio.audio[0].media.url == MEDIA["url"]
    assert audio.audio is not audio.audio  # a new list per read
    image = await p.generate_image(ImageRequest(prompt="x"))
    assert image.metadata is None and image.images[0].width == 1024 and image.cost is None
    video = await p.text_to_video(VideoRequest(prompt="x"))
    assert video.videos[0].fps == 24.0
    text = await p.transcribe(TranscriptionRequest(audio_url="u"))
    assert (text.text, text.language) == ("hello", "en")
    assert repr(text.segments[0]) == 'TranscriptionSegment(text="hello", start=0, end=1.5, speaker=None)'
    model = await p.generate_3d(ThreeDRequest(prompt="x"))
    assert model.models[0].has_textures is True
    voices = await p.list_voices()
    assert [v.id for v in voices] == ["v1", "v2"]
    assert await p.delete_voice(voices[0]) is None
    assert p.__class__ is CustomProvider


async def test_list_voices_and_delete_voice_payloads():
    host = Recorder()
    p = CustomProvider(host)
    await p.list_voices()
    await p.delete_voice(VoiceHandle(id="v", name="n", provider="p", language="en"))
    assert host.calls[0][1] is None
    assert host.calls[1][1] == {"id": "v", "language": "en", "metadata": {}, "name": "n", "provider": "p"}


class Odd:
    """A host whose methods misbehave in the ways the bridge must report."""

    text_to_speech = "not a function"

    @property
    def generate_music(self):
        raise RuntimeError("getter broke")

    async def generate_image(self, p):
        raise ValueError("bad prompt")

    def upscale_image(self, p):
        return dict(ANSWERS["image"])

    async def text_to_video(self, p):
        return {"videos": [], "timing": {}, "metadata": {}, "video_seconds": None}

    async def generate_3d(self, p):
        return None

    async def remove_background(self, p):
        return object()

    async def transcribe(self, p):
        return {"text": "x", "segments": [], "metadata": {}}

    async def list_voices(self, p):
        return None

    async def clone_voice(self):  # takes no payload
        return VOICE

    async def generate_sfx(self, p):
        return dict(ANSWERS["audio"], extra="ignored", audio=[{"media": {"media_type": {"type": "wav"}}}])


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: p.text_to_speech(SpeechRequest(text="x")), UnsupportedError,
         "custom provider does not implement method `text_to_speech`"),
        (lambda p: p.generate_music(MusicRequest(prompt="x")), UnsupportedError,
         "custom provider does not implement method `generate_music`"),
        (lambda p: p.text_to_video(VideoRequest(prompt="x")), drovik.DrovikError, "invalid type: null"),
        (lambda p: p.image_to_video(VideoRequest(prompt="x")), UnsupportedError,
         "custom provider does not implement method `image_to_video`"),
        (lambda p: p.generate_image(ImageRequest(prompt="x")), ProviderError,
         "custom error: host method `generate_image` raised: ValueError: bad prompt"),
        (lambda p: p.upscale_image(UpscaleRequest(image_url="u", scale=2)), ProviderError,
         "custom error: dispatch setup failed: TypeError: host method `upscale_image` did not return an awaitable "
         "coroutine (custom providers require `async def` methods): "),
        (lambda p: p.generate_3d(ThreeDRequest()), drovik.DrovikError, ""),
        (lambda p: p.remove_background(BackgroundRemovalRequest(image_url="u")), ProviderError,
         "custom error: failed to convert result of `remove_background` to JSON: ValueError: "),
        (lambda p: p.transcribe(TranscriptionRequest(audio_url="u")), drovik.DrovikError,
         "missing field `timing`"),
        (lambda p: p.list_voices(), drovik.DrovikError, "a sequence"),
        (lambda p: p.clone_voice(VoiceCloneRequest(name="n", reference_urls=[])), ProviderError,
         "custom error: dispatch setup failed: RuntimeError: host method `clone_voice` raised before yielding a "
         "coroutine: TypeError: "),
        (lambda p: p.generate_sfx(MusicRequest(prompt="x")), drovik.DrovikError, "missing field `metadata`"),
    ],
)
async def test_host_failures_reach_python_with_their_texts(call, exc, text):
    with pytest.raises(exc) as info:
        await call(CustomProvider(Odd()))
    assert text in str(info.value)
    if exc is ProviderError:
        assert info.value.provider == "custom" and str(info.value).startswith(text)
    if exc is UnsupportedError:
        assert str(info.value) == text


async def test_a_provider_over_none_is_unsupported_everywhere():
    p = CustomProvider(None)
    with pytest.raises(UnsupportedError):
        await p.list_voices()
    with pytest.raises(UnsupportedError):
        await p.generate_3d(ThreeDRequest())


async def test_method_memory_is_per_provider():
    class Late:
        pass

    host = Late()
    p = CustomProvider(host)
    with pytest.raises(UnsupportedError):
        await p.generate_image(ImageRequest(prompt="x"))

    async def generate_image(payload):
        return ANSWERS["image"]

    host.generate_image = generate_image
    with pytest.raises(UnsupportedError):  # the first answer is remembered
        await p.generate_image(ImageRequest(prompt="x"))
    assert isinstance(await CustomProvider(host).generate_image(ImageRequest(prompt="x")), ImageResult)
    fresh = p.with_retry_config(RetryConfig())
    assert isinstance(await fresh.generate_image(ImageRequest(prompt="x")), ImageResult)


async def test_concurrent_calls_and_cancellation():
    gate = asyncio.Event()
    started = asyncio.Event()

    class Slow:
        async def generate_image(self, p):
            started.set()
            await gate.wait()
            return ANSWERS["image"]

    p = CustomProvider(Slow())
    task = asyncio.ensure_future(p.generate_image(ImageRequest(prompt="x")))
    await asyncio.wait_for(started.wait(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    gate.set()
    results = await asyncio.wait_for(
        asyncio.gather(*[p.generate_image(ImageRequest(prompt=str(i))) for i in range(8)]), 30)
    assert all(isinstance(r, ImageResult) for r in results)


async def test_call_time_argument_errors():
    p = CustomProvider(Recorder())
    host_calls = []
    with pytest.raises(TypeError, match=r"^argument 'request': 'dict' object is not an instance of 'SpeechRequest'$"):
        p.text_to_speech({"text": "x"})
    with pytest.raises(TypeError, match=r"'ImageRequest' object is not an instance of 'UpscaleRequest'"):
        p.upscale_image(ImageRequest(prompt="x"))
    with pytest.raises(TypeError, match=r"^argument 'voice': 'None' is not an instance of 'VoiceHandle'$"):
        p.delete_voice(None)
    with pytest.raises(TypeError):
        p.list_voices(None)
    with pytest.raises(TypeError, match="config"):
        p.with_retry_config({})
    assert host_calls == []


def test_capability_methods_need_a_running_loop():
    host = Recorder()
    with pytest.raises(RuntimeError):
        CustomProvider(host).text_to_speech(SpeechRequest(text="x"))
    assert host.calls == []


def test_construction_repr_and_shape():
    host = Recorder()
    assert repr(CustomProvider(host)) == 'CustomProvider(provider_id="custom")'
    assert CustomProvider(host, provider_id=None).provider_id == "custom"
    assert repr(CustomProvider(host, provider_id="")) == 'CustomProvider(provider_id="")'
    assert repr(CustomProvider(host, provider_id='a"b\n')) == r'CustomProvider(provider_id="a\"b\n")'
    with pytest.raises(TypeError):
        CustomProvider(host, "id")
    with pytest.raises(TypeError, match="provider_id"):
        CustomProvider(host, provider_id=5)
    with pytest.raises(TypeError):
        CustomProvider()
    p = CustomProvider(host, provider_id="mine")
    q = p.with_retry_config(RetryConfig())
    assert q is not p and repr(q) == repr(p) and q.provider_id == "mine" and q.http_client() is None
    with pytest.raises(AttributeError):
        p.provider_id = "x"
    with pytest.raises(AttributeError):
        p.anything = 1
    with pytest.raises(TypeError):
        type("Sub", (CustomProvider,), {})


# ---- request classes -------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "obj, text",
    [
        (ImageRequest(prompt='say "hi"\n'), r'ImageRequest(prompt="say \"hi\"\n")'),
        (UpscaleRequest(image_url="u", scale=2), 'UpscaleRequest(image_url="u", scale=2)'),
        (UpscaleRequest(image_url="u", scale=1.1), 'UpscaleRequest(image_url="u", scale=1.1)'),
        (UpscaleRequest(image_url="u", scale=float("nan")), 'UpscaleRequest(image_url="u", scale=NaN)'),
        (ThreeDRequest(), 'ThreeDRequest(prompt="")'),
        (VoiceCloneRequest(name="n", reference_urls=[]), 'VoiceCloneRequest(name="n", reference_urls=[])'),
        (VoiceCloneRequest(name="n", reference_urls=("a", "b")),
         'VoiceCloneRequest(name="n", reference_urls=["a", "b"])'),
        (TranscriptionRequest.from_file("a.wav"), 'TranscriptionRequest(audio_url="")'),
        (drovik.ComputeRequest(model="a'b", input=None), "ComputeRequest(model='a'b')"),
        (VoiceHandle(id="v", name="n", provider="p"), 'VoiceHandle(id="v", name="n", provider="p")'),
    ],
)
def test_request_reprs(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize(
    "build, exc, text",
    [
        (lambda: ImageRequest(prompt="x", width=-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: ImageRequest(prompt="x", width=2 ** 32), OverflowError, "out of range"),
        (lambda: ImageRequest(prompt="x", width=2.0), TypeError, "argument 'width': "),
        (lambda: ImageRequest(prompt=None), TypeError, "argument 'prompt': "),
        (lambda: ImageRequest("x"), TypeError, ""),
        (lambda: ImageRequest(prompt="x", colour="red"), TypeError, ""),
        (lambda: UpscaleRequest(image_url="u"), TypeError, ""),
        (lambda: UpscaleRequest(image_url="u", scale="big"), TypeError, "argument 'scale': "),
        (lambda: ThreeDRequest(prompt=None), TypeError, "argument 'prompt': "),
        (lambda: TranscriptionRequest(audio_url="u", diarize=None), TypeError, "argument 'diarize': "),
        (lambda: TranscriptionRequest.from_file("a.wav", diarize=None), TypeError, "argument 'diarize': "),
        (lambda: TranscriptionRequest.from_file(__import__("pathlib").Path("a.wav")), TypeError, "argument 'path': "),
        (lambda: VoiceCloneRequest(name="n", reference_urls="abc"), TypeError, "argument 'reference_urls': "),
        (lambda: VoiceCloneRequest(name="n", reference_urls=["a", 1]), TypeError, "argument 'reference_urls': "),
        (lambda: drovik.ComputeRequest(model="m"), TypeError, ""),
        (lambda: ImageRequest(prompt="x", parameters={"k": object()}), TypeError, "cannot serialize"),
        (lambda: VoiceHandle(id="v", name="n"), TypeError, ""),
        (lambda: VoiceHandle(id=1, name="n", provider="p"), TypeError, "argument 'id': "),
    ],
)
def test_request_construction_errors(build, exc, text):
    with pytest.raises(exc) as info:
        build()
    assert str(info.value).startswith(text)


def test_request_attributes():
    r = ImageRequest(prompt="p", width=True, num_images=4294967295, parameters={"seed": 1})
    assert (r.prompt, r.width, r.height, r.num_images, r.model) == ("p", 1, None, 4294967295, None)
    with pytest.raises(AttributeError):
        r.parameters
    with pytest.raises(AttributeError):
        r.prompt = "q"
    assert UpscaleRequest(image_url="u", scale=1.1).scale == 1.100000023841858
    assert UpscaleRequest(image_url="u", scale=2).scale == 2.0
    v = VideoRequest(prompt="p", duration_seconds=5)
    assert v.duration_seconds == 5.0 and math.isinf(VideoRequest(prompt="p", duration_seconds=1e39).duration_seconds)
    t = TranscriptionRequest.from_file("missing/a.wav", diarize=True, model="m")
    assert (t.audio_url, t.diarize, t.model, t.language) == ("", True, "m", None)
    c = VoiceCloneRequest(name="n", reference_urls=("a", "b"))
    urls = c.reference_urls
    urls.append("c")
    assert c.reference_urls == ["a", "b"]
    cr = drovik.ComputeRequest(model="fal-ai/flux/dev", input={"prompt": "a cat"}, webhook="https://h")
    assert cr.input == {"prompt": "a cat"} and cr.webhook == "https://h"
    h = VoiceHandle(id="v", name="n", provider="p", metadata=None)
    assert (h.language, h.description, h.metadata) == (None, None, {})
    with pytest.raises(TypeError):
        VoiceHandle("v", "n", "p")
    with pytest.raises(TypeError):
        type("Sub", (ImageRequest,), {})
    for cls in (ImageResult, AudioResult, VideoResult, ThreeDResult, TranscriptionResult):
        with pytest.raises(TypeError):
            cls()


# ---- capability base classes ------------------------------------------------------------------------------------

BASES = [
    (drovik.VideoProvider, "text_to_video", VideoRequest(prompt="p")),
    (drovik.VideoProvider, "image_to_video", VideoRequest(prompt="p")),
    (drovik.ImageProvider, "generate_image", ImageRequest(prompt="p")),
    (drovik.ImageProvider, "upscale_image", UpscaleRequest(image_url="u", scale=2)),
    (drovik.MusicProvider, "generate_music", MusicRequest(prompt="p")),
    (drovik.MusicProvider, "generate_sfx", MusicRequest(prompt="p")),
    (drovik.ThreeDProvider, "generate_3d", ThreeDRequest()),
    (drovik.TTSProvider, "text_to_speech", SpeechRequest(text="t")),
    (drovik.VoiceProvider, "clone_voice", VoiceCloneRequest(name="n", reference_urls=[])),
    (drovik.VoiceProvider, "delete_voice", VoiceHandle(id="v", name="n", provider="p")),
    (drovik.BackgroundRemovalProvider, "remove_background", BackgroundRemovalRequest(image_url="u")),
]


@pytest.mark.parametrize("cls, method, request_obj", BASES)
def test_base_methods_check_then_refuse(cls, method, request_obj):
    obj = cls()
    with pytest.raises(TypeError, match="argument '(request|voice)': 'dict' object"):
        getattr(obj, method)({})
    with pytest.raises(NotImplementedError, match=rf"^subclass must override {method}\(\)$"):
        getattr(obj, method)(request_obj)


def test_base_configuration():
    class Mine(drovik.TTSProvider):
        def __init__(self, name):
            super().__init__(provider_id=name)
            self.name = name

    m = Mine("tts-1")
    assert (m.provider_id, m.base_url, m.vram_estimate_bytes, m.name) == ("tts-1", None, None, "tts-1")
    base_init = drovik.TTSProvider.__init__
    base_init(m, base_url="http://x", pricing=drovik.ModelPricing(per_second=0.1), vram_estimate_bytes=5)
    assert (m.provider_id, m.base_url, m.vram_estimate_bytes) == (None, "http://x", 5)
    with pytest.raises(TypeError, match="provider_id"):
        base_init(m, provider_id=3)
    assert m.base_url == "http://x"  # unchanged by the failed call
    with pytest.raises(OverflowError):
        base_init(m, vram_estimate_bytes=-1)
    with pytest.raises(TypeError):
        drovik.TTSProvider("positional")
    with pytest.raises(NotImplementedError, match=r"subclass must override list_voices\(\)"):
        drovik.VoiceProvider().list_voices()
    with pytest.raises(NotImplementedError, match=r"subclass must override generate_image\(\)"):
        drovik.ImageModel().generate_image(42)
    with pytest.raises(TypeError, match="_capability"):
        drovik.HostDispatch().call(1, {})
    with pytest.raises(NotImplementedError, match=r"subclass must override call\(\)"):
        drovik.HostDispatch().call("x", None)
    with pytest.raises(TypeError):
        drovik.HostDispatch(1)


async def test_a_capability_subclass_serves_through_custom_provider():
    class Tts(drovik.TTSProvider):
        async def text_to_speech(self, request):
            return {"audio": [], "timing": {}, "metadata": {"voice": request.get("voice")}}

    p = CustomProvider(Tts(provider_id="t"))
    r = await p.text_to_speech(SpeechRequest(text="x", voice="v"))
    assert r.metadata == {"voice": "v"}
    # a method left at its default refuses the dict it is given, and the provider reports it
    with pytest.raises(UnsupportedError):
        await p.generate_image(ImageRequest(prompt="x"))


# ---- host failures and the retry layer -------------------------------------------------------------------------

MSGS = [ChatMessage.user("hi")]


class Flaky(CompletionModel):
    def __init__(self, exc):
        super().__init__(model_id="flaky")
        self.exc = exc
        self.calls = 0

    async def complete(self, messages, options=None):
        self.calls += 1
        if self.calls == 1:
            raise self.exc
        return {"model": "flaky", "content": "ok", "metadata": {}}


@pytest.mark.parametrize(
    "exc",
    [ConnectionError("reset"), ConnectionResetError("reset"), TimeoutError("slow"), asyncio.TimeoutError(),
     ValueError("bug"), RuntimeError("bug")],
    ids=lambda e: type(e).__name__,
)
async def test_every_exception_of_a_python_model_is_retried(exc):
    model = Flaky(exc)
    wrapped = model.with_retry(RetryConfig(max_retries=2, initial_delay_ms=1, jitter=False))
    response = await wrapped.complete(MSGS)
    assert response.content == "ok" and model.calls == 2
    # Without a retry the failure is the subclass's, whatever the exception.
    with pytest.raises(RuntimeError) as info:  # model-call awaitables raise RuntimeError
        await Flaky(exc).with_cache().complete(MSGS)
    assert str(info.value).startswith("subclass error: subclass complete() raised: " + type(exc).__name__)


@pytest.mark.parametrize("exc", [ConnectionRefusedError("no route"), KeyError("bug")], ids=lambda e: type(e).__name__)
async def test_a_custom_provider_host_failure_is_a_provider_error(exc):
    class Down:
        async def generate_image(self, p):
            raise exc

    with pytest.raises(ProviderError) as info:
        await CustomProvider(Down()).generate_image(ImageRequest(prompt="x"))
    assert str(info.value) == "custom error: host method `generate_image` raised: " + type(exc).__name__ + ": " + str(exc)
    assert (info.value.provider, info.value.status) == ("custom", None)


async def test_a_python_model_in_a_workflow_step_behind_retry_cache_and_fallback():
    from drovik import CacheConfig, StopEvent, Workflow, step

    class Backup(CompletionModel):
        def __init__(self):
            super().__init__(model_id="backup")
            self.calls = 0

        async def complete(self, messages, options=None):
            self.calls += 1
            return {"model": "backup", "content": "from backup", "metadata": {}}

    outage, bug, backup = Flaky(ConnectionError("down")), Flaky(KeyError("bug")), Backup()
    retried = outage.with_retry(RetryConfig(max_retries=1, initial_delay_ms=1, jitter=False)).with_cache(CacheConfig())
    chain = CompletionModel.with_fallback([bug, backup])

    @step
    async def ask(ctx, ev):
        first = await retried.complete(MSGS)
        again = await retried.complete(MSGS)  # served by the cache
        # A failure of Python code is transient: fallback moves past it, a bug included.
        fell_back = await chain.complete(MSGS)
        return StopEvent(result=[first.content, again.content, fell_back.content])

    handler = await Workflow("w", [ask]).run()
    result = await asyncio.wait_for(handler.result(), 30)
    assert result.result == ["ok", "ok", "from backup"]
    assert (outage.calls, bug.calls, backup.calls) == (2, 1, 1)



class MediaHost:
    async def text_to_speech(self, p):
        return {"audio": [{"media": {"media_type": {"type": "wav"}, "base64": "AAA=", "metadata": None},
                           "duration_seconds": 3.5, "sample_rate": 44100, "channels": 2}],
                "timing": {}, "metadata": {}}

    async def text_to_video(self, p):
        return {"videos": [{"media": {"url": "u", "media_type": {"type": "mp4"}, "metadata": None}, "width": 1,
                            "fps": 1.1}], "timing": {}, "metadata": {}}

    async def generate_image(self, p):
        return {"images": [{"media": MEDIA, "width": 1024}], "timing": {}, "metadata": {}}

    async def generate_3d(self, p):
        return {"models": [{"media": MEDIA, "has_textures": True, "has_animations": False}], "timing": {},
                "metadata": {}}


async def test_generated_media_reprs():
    p = CustomProvider(MediaHost())
    audio = (await p.text_to_speech(SpeechRequest(text="x"))).audio[0]
    assert repr(audio) == "GeneratedAudio(duration_seconds=Some(3.5), sample_rate=Some(44100), channels=Some(2))"
    assert repr(audio.media) == 'MediaOutput(media_type="audio/wav", has_url=false)' and audio.media.url is None
    video = (await p.text_to_video(VideoRequest(prompt="x"))).videos[0]
    assert repr(video) == "GeneratedVideo(width=Some(1), height=None, duration_seconds=None, fps=Some(1.1))"
    assert video.fps == 1.100000023841858
    image = (await p.generate_image(ImageRequest(prompt="x"))).images[0]
    assert repr(image) == "GeneratedImage(width=Some(1024), height=None)"
    model = (await p.generate_3d(ThreeDRequest())).models[0]
    assert repr(model) == "Generated3DModel(vertex_count=None, face_count=None, has_textures=true, has_animations=false)"
