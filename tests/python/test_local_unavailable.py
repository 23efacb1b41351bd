"""The engine classes this build does not carry: mistral engine, whisper.cpp, Piper, diffusion.

Their option classes hold what they are given, their constructors check the options, and every operation
that needs the engine ends in the engine's fixed error."""

import math

import pytest

import drovik as d

MISTRAL_UNAVAILABLE = "mistral_engine error: mistral engine not available: compile with the `engine` feature"
WHISPER_UNAVAILABLE = "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature"


def user(text="hi"):
    return d.ChatMessage.user(text)


# ---- mistral engine ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, quantization, device",
    [
        ({}, None, None),
        ({"quantization": d.Quantization.Q4KM, "device": d.Device.Cuda}, "q4_k_m", "cuda:0"),
        ({"quantization": d.Quantization.Gptq4Bit, "device": d.Device.Cpu}, "gptq-4bit", "cpu"),
        ({"quantization": d.Quantization.Awq4Bit, "device": d.Device.Rocm}, "awq-4bit", "rocm:0"),
        ({"quantization": d.Quantization.Q8_0, "device": d.Device.Vulkan}, "q8_0", "vulkan:0"),
    ],
)
def test_mistral_options_store_the_engine_forms_of_the_members(kwargs, quantization, device):
    o = d.MistralEngineOptions("m", **kwargs)
    assert (o.quantization, o.device) == (quantization, device)
    q = "None" if quantization is None else f'Some("{quantization}")'
    dv = "None" if device is None else f'Some("{device}")'
    assert repr(o) == f'MistralEngineOptions(model_id="m", quantization={q}, device={dv})'


def test_mistral_options_attributes_and_argument_errors():
    o = d.MistralEngineOptions("", context_length=2**64 - 1, chat_template="t", cache_dir="/c")
    assert (o.model_id, o.context_length, o.chat_template, o.cache_dir) == ("", 2**64 - 1, "t", "/c")
    o.device = "no such device"
    o.quantization = "q8_0"
    assert (o.device, o.quantization) == ("no such device", "q8_0")
    with pytest.raises(TypeError, match="value"):
        o.model_id = None
    with pytest.raises(TypeError, match="value"):
        o.quantization = d.Quantization.Q8_0
    with pytest.raises(OverflowError):
        o.max_batch_size = -1
    assert o.max_batch_size is None
    with pytest.raises(TypeError, match="quantization"):
        d.MistralEngineOptions("m", quantization="q4_k_m")
    with pytest.raises(TypeError, match="device"):
        d.MistralEngineOptions("m", device=d.Quantization.F16)
    with pytest.raises(TypeError, match="contex_length"):
        d.MistralEngineOptions("m", contex_length=1)


def test_mistral_provider_construction():
    p = d.MistralEngineProvider(options=d.MistralEngineOptions(" "))
    assert p.model_id == " "
    assert repr(d.MistralEngineProvider(options=d.MistralEngineOptions("m"))) == "MistralEngineProvider(model_id='m')"
    with pytest.raises(d.MistralEngineError) as e:
        d.MistralEngineProvider(options=d.MistralEngineOptions(""))
    assert str(e.value) == "mistral invalid options: model_id must not be empty"
    assert e.value.args == ("mistral invalid options: model_id must not be empty",)
    with pytest.raises(TypeError):
        d.MistralEngineProvider(d.MistralEngineOptions("m"))
    with pytest.raises(TypeError, match="options"):
        d.MistralEngineProvider(options=d.ProviderOptions())
    # The factory of the model API refuses with RuntimeError, not with the engine's class.
    with pytest.raises(RuntimeError) as e:
        d.CompletionModel.mistral_engine(options=d.MistralEngineOptions(""))
    assert type(e.value) is RuntimeError
    assert str(e.value) == "mistral invalid options: model_id must not be empty"


async def test_mistral_provider_operations_refuse_without_the_engine():
    p = d.MistralEngineProvider(options=d.MistralEngineOptions("m"))
    assert await p.is_loaded() is False
    assert await p.unload() == ()
    assert await p.unload() == ()
    for _ in range(2):
        with pytest.raises(d.ProviderError) as e:
            await p.load()
        assert type(e.value) is d.MistralEngineError and str(e.value) == MISTRAL_UNAVAILABLE
    assert await p.is_loaded() is False
    with pytest.raises(d.MistralEngineError, match="^" + MISTRAL_UNAVAILABLE.replace("`", ".") + "$"):
        await p.complete([user()], d.CompletionOptions(max_tokens=5))
    calls = []
    with pytest.raises(d.MistralEngineError) as e:
        await p.stream([user()], "not callable")
    assert str(e.value) == MISTRAL_UNAVAILABLE
    with pytest.raises(d.MistralEngineError):
        await p.stream([user()], calls.append)
    assert calls == []
    # Argument errors come from the call itself, before any awaitable exists.
    with pytest.raises(TypeError, match="messages"):
        p.complete("hi")
    with pytest.raises(TypeError, match="options"):
        p.complete([user()], options={"max_tokens": 5})


@pytest.mark.parametrize(
    "message, text",
    [
        (d.ChatMessage.user_image_url(text="look", url="https://example.invalid/a.png"),
         "unsupported: mistral_engine backend does not fetch image URLs -- pass an ImageSource::File or "
         "ImageSource::Base64 instead"),
        (d.ChatMessage.user_image_base64(text="look", data="aGk", media_type="image/png"),
         "unsupported: mistral_engine backend could not decode base64 image data: "),
        (d.ChatMessage.user_image_base64(text="look", data="aGk=", media_type="image/png"), MISTRAL_UNAVAILABLE),
        (d.ChatMessage.user_parts(parts=[d.ContentPart.text(text="a"), d.ContentPart.audio_url(url="u"),
                                         d.ContentPart.text(text="b")]), MISTRAL_UNAVAILABLE),
    ],
)
async def test_mistral_image_sources_decide_before_the_engine_refusal(message, text):
    for model in (d.MistralEngineProvider(options=d.MistralEngineOptions("m")),
                  d.CompletionModel.mistral_engine(options=d.MistralEngineOptions("m"))):
        with pytest.raises(Exception) as e:
            await model.complete([user(), message])
        assert str(e.value).startswith(text)


async def test_mistral_completion_model_is_a_local_model_that_refuses():
    m = d.CompletionModel.mistral_engine(options=d.MistralEngineOptions("m"))
    assert m.model_id == "m"
    with pytest.raises(RuntimeError, match="mistral engine not available"):
        await m.complete([user()])


# ---- whisper.cpp ------------------------------------------------------------------------------------------------


def test_whisper_options_and_provider_checks():
    o = d.WhisperOptions()
    assert (o.device, o.language, o.diarize, o.cache_dir) == (None, None, None, None)
    assert repr(o) == "WhisperOptions(model=small, device=None, language=None)"
    o = d.WhisperOptions(model=d.WhisperModel.LargeV3, device=" ", language="en", diarize=True)
    assert repr(o) == 'WhisperOptions(model=large-v3, device=Some(" "), language=Some("en"))'
    with pytest.raises(AttributeError):
        o.model
    with pytest.raises(TypeError, match="value"):
        o.diarize = 1
    p = d.WhisperCppProvider(options=o)
    assert (p.provider_id, p.model_id, repr(p)) == ("whispercpp", "whispercpp", "WhisperCppProvider(provider_id='whispercpp')")
    assert repr(d.WhisperCppProvider()) == "WhisperCppProvider(provider_id='whispercpp')"
    for kwargs, text in [
        ({"device": "", "language": ""}, "device must not be empty when specified"),
        ({"language": ""}, "language must not be empty when specified"),
    ]:
        with pytest.raises(d.WhisperError) as e:
            d.WhisperCppProvider(options=d.WhisperOptions(**kwargs))
        assert str(e.value) == "whisper.cpp invalid options: " + text
    with pytest.raises(TypeError, match="options"):
        d.WhisperCppProvider(options=d.PiperOptions())


async def test_whisper_provider_never_loads():
    p = d.WhisperCppProvider()
    assert await p.is_loaded() is False
    assert await p.unload() == ()
    with pytest.raises(d.ProviderError) as e:
        await p.load()
    assert type(e.value) is d.WhisperError and str(e.value) == WHISPER_UNAVAILABLE
    assert await p.is_loaded() is False


@pytest.mark.parametrize(
    "request_, text",
    [
        (d.TranscriptionRequest(audio_url="a.wav", diarize=True),
         "unsupported: speaker diarization is not yet supported by the whisper.cpp backend"),
        (d.TranscriptionRequest(audio_url=""),
         "whispercpp error: transcription request has neither `audio_source` nor `audio_url`"),
        (d.TranscriptionRequest(audio_url="http://h/a.wav"),
         "unsupported: whisper.cpp does not support remote URLs -- download the audio first and pass a local path "
         "via `TranscriptionRequest::from_file`"),
        (d.TranscriptionRequest.from_file("/tmp/a.wav", language="en"), WHISPER_UNAVAILABLE),
    ],
)
async def test_whisper_transcribe_refuses_every_request_as_whisper_error(request_, text):
    p = d.WhisperCppProvider()
    for call in (lambda: p.transcribe(request_), lambda: p.transcribe(request=request_)):
        with pytest.raises(d.WhisperError) as e:
            await call()
        assert str(e.value) == text


def test_whisper_transcribe_checks_its_argument_at_the_call():
    p = d.WhisperCppProvider()
    for wrong in ("a.wav", {"audio_url": "a.wav"}, None, d.SpeechRequest(text="x")):
        with pytest.raises(TypeError, match="request"):
            p.transcribe(wrong)
    with pytest.raises(TypeError):
        p.transcribe()
    with pytest.raises(RuntimeError):  # a right request outside a running loop
        p.transcribe(d.TranscriptionRequest(audio_url="a.wav"))


# ---- Piper ------------------------------------------------------------------------------------------------------


def test_piper_options_and_provider():
    o = d.PiperOptions(speaker_id=3)
    assert repr(o) == "PiperOptions(model_id=None, speaker_id=Some(3))"
    assert (o.model_id, o.sample_rate, o.cache_dir) == (None, None, None)
    o.sample_rate = 4294967295
    assert o.sample_rate == 4294967295
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            o.speaker_id = bad
    assert o.speaker_id == 3
    with pytest.raises(OverflowError):
        d.PiperOptions(speaker_id=-1)
    with pytest.raises(TypeError):
        d.PiperOptions("voice")
    with pytest.raises(TypeError, match="sample_rate"):
        d.PiperOptions(sample_rate=1.5)
    assert d.PiperOptions(model_id="").model_id == ""
    p = d.PiperProvider()
    assert (p.model_id, p.engine_available, repr(p)) == (None, False, "PiperProvider(model_id=None)")
    p = d.PiperProvider(options=d.PiperOptions(model_id="en_US-amy-medium"))
    assert repr(p) == 'PiperProvider(model_id=Some("en_US-amy-medium"))'
    with pytest.raises(d.PiperError) as e:
        d.PiperProvider(options=d.PiperOptions(model_id=""))
    assert str(e.value) == "piper invalid options: model_id must not be empty when specified"


# ---- diffusion --------------------------------------------------------------------------------------------------


def test_diffusion_options_attributes():
    o = d.DiffusionOptions()
    assert o.scheduler is d.DiffusionScheduler.EulerA
    assert (o.width, o.height, o.num_inference_steps, o.guidance_scale) == (None,) * 4
    assert repr(o) == "DiffusionOptions(model_id=None, width=None, height=None)"
    o.scheduler = d.DiffusionScheduler.Ddim
    assert o.scheduler is d.DiffusionScheduler.Ddim
    for bad in ("ddim", None, d.Quantization.F32):
        with pytest.raises(TypeError, match="DiffusionScheduler"):
            o.scheduler = bad
    assert o.scheduler is d.DiffusionScheduler.Ddim
    for value, back in [(7.3, 7.300000190734863), (7.5, 7.5), (8, 8.0), (-1.0, -1.0), (1e39, math.inf)]:
        o.guidance_scale = value
        assert o.guidance_scale == back
    with pytest.raises(TypeError, match="value"):
        o.guidance_scale = "7.5"
    o.width = 4294967295
    with pytest.raises(TypeError, match="value"):
        o.width = 512.0
    assert o.width == 4294967295


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"device": "", "width": 0}, "device must not be empty when specified"),
        ({"model_id": ""}, "model_id must not be empty when specified"),
        ({"width": 0}, "width must be greater than zero"),
        ({"height": 0}, "height must be greater than zero"),
        ({"num_inference_steps": 0}, "num_inference_steps must be greater than zero"),
        ({"guidance_scale": 0.0}, "guidance_scale must be positive"),
        ({"guidance_scale": -1.0}, "guidance_scale must be positive"),
    ],
)
def test_diffusion_provider_refuses_bad_options_in_order(kwargs, text):
    with pytest.raises(d.DiffusionError) as e:
        d.DiffusionProvider(options=d.DiffusionOptions(**kwargs))
    assert str(e.value) == "diffusion invalid options: " + text


def test_diffusion_provider_applies_the_defaults():
    p = d.DiffusionProvider()
    assert (p.width, p.height, p.num_inference_steps, p.guidance_scale) == (512, 512, 20, 7.5)
    assert p.scheduler is d.DiffusionScheduler.EulerA
    assert repr(p) == "DiffusionProvider(width=512, height=512, steps=20)"
    o = d.DiffusionOptions(width=64, guidance_scale=float("nan"), scheduler=d.DiffusionScheduler.Dpm)
    p = d.DiffusionProvider(options=o)
    o.width = 128  # the provider keeps its own copy
    assert (p.width, p.height, p.scheduler) == (64, 512, d.DiffusionScheduler.Dpm)
    assert math.isnan(p.guidance_scale)
    assert d.DiffusionProvider(options=d.DiffusionOptions(guidance_scale=0.0001)).guidance_scale > 0


# ---- the media operations: the request's class is checked, then the engine's fixed error --------------------

PIPER_UNAVAILABLE = "piper engine not available: build with the `piper/engine` feature"


@pytest.mark.parametrize(
    "make, method, request_, exc, text",
    [
        (d.PiperProvider, "text_to_speech", d.SpeechRequest(text="hi"), d.PiperError, PIPER_UNAVAILABLE),
        (d.DiffusionProvider, "generate_image", d.ImageRequest(prompt="a cat"), d.DiffusionError,
         "diffusion image generation is not yet wired to the engine pipeline (would have rendered 512x512 with "
         "20 steps, scheduler=euler_a)"),
        (lambda: d.DiffusionProvider(options=d.DiffusionOptions(width=64, height=32, num_inference_steps=3,
                                                                scheduler=d.DiffusionScheduler.Ddim)),
         "generate_image", d.ImageRequest(prompt="x"), d.DiffusionError,
         "diffusion image generation is not yet wired to the engine pipeline (would have rendered 64x32 with "
         "3 steps, scheduler=ddim)"),
    ],
)
async def test_media_operations_refuse_with_the_engine_text(make, method, request_, exc, text):
    op = getattr(make(), method)
    for call in (lambda: op(request_), lambda: op(_request=request_)):
        with pytest.raises(exc) as e:
            await call()
        assert str(e.value) == text


@pytest.mark.parametrize(
    "make, method, right",
    [
        (d.PiperProvider, "text_to_speech", d.SpeechRequest(text="hi")),
        (d.DiffusionProvider, "generate_image", d.ImageRequest(prompt="x")),
    ],
)
def test_media_operations_check_their_argument_at_the_call(make, method, right):
    op = getattr(make(), method)
    for wrong in ("hi", {"text": "hi"}, None, d.MusicRequest(prompt="x")):
        with pytest.raises(TypeError, match="_request"):
            op(wrong)
    with pytest.raises(TypeError):
        op()
    with pytest.raises(TypeError, match="request"):
        op(request=right)  # the keyword is `_request`
    with pytest.raises(RuntimeError):  # a right request outside a running loop
        op(right)
