"""The fal.ai provider against a loopback fal queue: raw jobs, media operations and their failure modes."""
import asyncio
import gc
import json
import re

import pytest

import drovik
from drovik import (
    AuthError,
    BackgroundRemovalRequest,
    ComputeError,
    ComputeRequest,
    FalLlmEndpointKind,
    FalOptions,
    FalProvider,
    ImageRequest,
    JobHandle,
    JobStatus,
    MusicRequest,
    ProviderError,
    SpeechRequest,
    ThreeDRequest,
    Transcription,
    TranscriptionRequest,
    UpscaleRequest,
    ValidationError,
    VideoRequest,
)
from cancellation import cancel_during_the_first_chunk
from mock_fal import FalQueue, fal_events
from private_helpers import helpers


@pytest.fixture
def queue():
    q = FalQueue()
    yield q
    q.stop()


def fast(provider):
    return helpers().fal_fast_polls(provider, 1)


@pytest.fixture
def fal(queue):
    return fast(FalProvider(options=FalOptions(api_key="fal-secret", base_url=queue.url)))


IMAGE = {"url": "https://cdn.example/i.png", "width": 64, "height": 32, "content_type": "image/png"}

# method, request, endpoint, body sent, job output, check of the result
MEDIA = [
    ("generate_image", ImageRequest(prompt="cat", width=512, height=768, num_images=0),
     "fal-ai/flux/schnell", {"prompt": "cat", "image_size": {"width": 512, "height": 768}, "num_images": 0},
     {"images": [IMAGE]}, lambda r: (r.images[0].width, r.images[0].media.url) == (64, IMAGE["url"])),
    ("generate_image", ImageRequest(prompt="cat", width=512, parameters={"seed": 7, "prompt": "dog"}),
     "fal-ai/flux/schnell", {"prompt": "dog", "seed": 7}, {"images": []}, lambda r: r.images == []),
    ("upscale_image", UpscaleRequest(image_url="https://x/a.png", scale=1.1), "fal-ai/esrgan",
     {"image_url": "https://x/a.png", "scale": 1.100000023841858}, {"image": IMAGE},
     lambda r: r.images[0].media.media_type == "image/png"),
    ("upscale_image_aura", UpscaleRequest(image_url="u", scale=2), "fal-ai/aura-sr",
     {"image_url": "u", "scale": 2.0}, {"image": {"url": "x"}}, lambda r: len(r.images) == 1),
    ("upscale_image_clarity", UpscaleRequest(image_url="u", scale=2, model="my/upscaler"), "my/upscaler",
     {"image_url": "u", "scale": 2.0}, {"image": {"url": "x"}}, lambda r: len(r.images) == 1),
    ("remove_background", BackgroundRemovalRequest(image_url="u"), "fal-ai/birefnet", {"image_url": "u"},
     {"image": {}}, lambda r: r.images[0].media.url == "" and r.metadata["status"] == "COMPLETED"),
    ("text_to_video", VideoRequest(prompt="waves", duration_seconds=6.9, width=9), "fal-ai/minimax/video-01",
     {"prompt": "waves", "duration": "6"}, {"video": {"url": "https://cdn.example/v.mp4"}},
     lambda r: r.videos[0].media.url == "https://cdn.example/v.mp4"),
    ("image_to_video", VideoRequest(prompt="p", image_url="https://x/i.png"),
     "fal-ai/kling-video/v2.1/pro/image-to-video", {"prompt": "p", "image_url": "https://x/i.png"},
     {"video": {}}, lambda r: r.videos[0].media.media_type == "video/mp4"),
    ("text_to_speech", SpeechRequest(text="hi", voice="af", speed=1.5), "fal-ai/kokoro",
     {"text": "hi", "voice": "af", "speed": 1.5}, {"audio": {"url": "https://cdn.example/s.wav", "file_size": 9}},
     lambda r: r.audio[0].media.file_size == 9),
    ("generate_music", MusicRequest(prompt="jazz", duration_seconds=10), "fal-ai/stable-audio",
     {"prompt": "jazz", "duration": 10.0}, {"audio_file": {"url": "https://cdn.example/m.wav"}},
     lambda r: r.audio[0].media.url == "https://cdn.example/m.wav"),
    ("generate_sfx", MusicRequest(prompt="boom"), "fal-ai/stable-audio", {"prompt": "boom"},
     {"audio_url": "https://cdn.example/b.wav"}, lambda r: r.audio[0].media.media_type == "audio/wav"),
    ("transcribe", TranscriptionRequest(audio_url="https://x/a.mp3", diarize=True), "fal-ai/whisper",
     {"audio_url": "https://x/a.mp3", "diarize": True},
     {"text": "hello world", "inferred_languages": ["en"],
      "chunks": [{"text": "hello", "timestamp": [0, 1.0], "speaker": "S1"}, {"text": "world", "timestamp": [1.0, 2.5]}]},
     lambda r: (r.text, r.language, [s.speaker for s in r.segments]) == ("hello world", "en", ["S1", None])),
    ("generate_3d", ThreeDRequest(image_url="https://x/i.png", format="glb"), "fal-ai/triposr",
     {"prompt": "", "image_url": "https://x/i.png", "output_format": "glb"},
     {"model_mesh": {"url": "https://cdn.example/m.glb", "file_size": 100}},
     lambda r: r.models[0].media.media_type == "model/gltf-binary"),
]


@pytest.mark.parametrize("method, request_obj, endpoint, body, output, check", MEDIA)
async def test_media_operations_speak_the_queue(queue, fal, method, request_obj, endpoint, body, output, check):
    queue.script = [{"status": "IN_QUEUE", "queue_position": 1}, {"status": "IN_PROGRESS"},
                    {"status": "COMPLETED", "metrics": {"inference_time": 0.25}}]
    queue.output = output
    result = await getattr(fal, method)(request_obj)
    assert check(result)
    submit, *polls, fetch = queue.seen
    assert (submit.method, submit.path, submit.body) == ("POST", "/" + endpoint, body)
    assert [p.path for p in polls] == [f"/{endpoint}/requests/req-1/status"] * 3
    assert fetch.path == f"/{endpoint}/requests/req-1"
    assert all(s.headers["Authorization"] == "Key fal-secret" for s in queue.seen)
    assert result.timing.execution_ms == 250 and result.timing.queue_ms is not None


async def test_raw_jobs_submit_status_result_and_cancel(queue, fal):
    queue.script = [{"status": "IN_QUEUE"}, {"status": "IN_PROGRESS"}, {"status": "COMPLETED"}]
    queue.output = {"answer": 42}
    job = await fal.submit(ComputeRequest(model="fal-ai/flux/dev", input={"prompt": "a cat"},
                                          webhook="https://hook.example/cb?x=1&y=2"))
    assert isinstance(job, JobHandle) and (job.id, job.provider, job.model) == ("req-1", "fal", "fal-ai/flux/dev")
    assert job["submitted_at"] == job.submitted_at and job.submitted_at.endswith("+00:00")
    assert queue.seen[0].path == "/fal-ai/flux/dev?fal_webhook=https%3A%2F%2Fhook.example%2Fcb%3Fx%3D1%26y%3D2"
    states = [await fal.status(job) for _ in range(2)]
    assert states == ["queued", "running"] and all(type(s) is str for s in states)
    result = await fal.result(job)
    assert result.output == {"answer": 42}
    assert result.job["id"] == "req-1" and result.job["submitted_at"].endswith("Z")
    assert result.metadata["status"] == "COMPLETED"
    assert await fal.cancel(job) is None  # finished: the queue answers 400, which is no failure
    ran = await fal.run(ComputeRequest(model="m", input=None))
    assert ran.output == {"answer": 42} and ran.cost is None


async def test_reply_urls_for_another_host_are_not_followed(queue):
    elsewhere = FalQueue()
    try:
        queue.submit_extra = {"status_url": elsewhere.url + "/steal/status", "response_url": elsewhere.url + "/steal"}
        fal = fast(FalProvider(options=FalOptions(api_key="fal-secret", base_url=queue.url)))
        queue.output = {"images": []}
        await fal.generate_image(ImageRequest(prompt="x"))
        assert elsewhere.seen == []  # the key never went there
        assert [s.path for s in queue.seen[1:]] == ["/fal-ai/flux/schnell/requests/req-1/status",
                                                     "/fal-ai/flux/schnell/requests/req-1"]
    finally:
        elsewhere.stop()


@pytest.mark.parametrize("call", [
    lambda base: fast(FalProvider(options=FalOptions(api_key="k", base_url=base))).run(ComputeRequest(model="m", input={})),
    lambda base: fast(FalProvider(options=FalOptions(api_key="k", base_url=base))).generate_image(ImageRequest(prompt="x")),
    lambda base: drovik.ContentStore.fal_storage("k", base_url=base).put(b"data"),
])
async def test_a_url_holding_a_nul_byte_is_refused_before_sending(queue, call):
    # Read up to its NUL, the URL would name another place than the one given (and than the error shows).
    with pytest.raises(drovik.DrovikError, match="invalid URL"):
        await call(queue.url + "\0.elsewhere.example")
    assert queue.seen == []


async def test_path_values_are_encoded(queue, fal):
    await fal.run(ComputeRequest(model="owner/app name/../x", input={}))
    assert queue.seen[0].path == "/owner/app%20name/%2E%2E/x"
    with pytest.raises(TypeError, match="argument 'job': 'dict' object is not an instance of 'JobHandle'"):
        fal.status({"id": "x"})


async def test_a_job_cancelled_at_fal_ends_the_wait(queue, fal):
    queue.script = [{"status": "IN_QUEUE"}, {"status": "CANCELLED"}]
    with pytest.raises(ComputeError, match="job cancelled"):
        await fal.generate_image(ImageRequest(prompt="x"))
    assert len(queue.seen) == 3  # submit and two polls, no more
    queue.script = [{"status": "COMPLETED", "error": "GPU out of memory"}]
    with pytest.raises(ComputeError, match="GPU out of memory"):
        await fal.run(ComputeRequest(model="m", input={}))
    job = await fal.submit(ComputeRequest(model="m", input={}))
    assert await fal.status(job) == "failed"  # the kind word alone, as Compute.status gives it


@pytest.mark.parametrize("wait", [
    lambda fal, job: fal.text_to_video(VideoRequest(prompt="slow")),
    lambda fal, job: fal.run(ComputeRequest(model="fal-ai/minimax/video-01", input={})),
    lambda fal, job: fal.result(job),
], ids=["media", "run", "result"])
async def test_cancelling_the_awaiting_task_leaves_the_job_running(queue, fal, wait):
    queue.script = [{"status": "IN_PROGRESS"}]
    queue.output = {"answer": 42}
    mine = await fal.submit(ComputeRequest(model="fal-ai/minimax/video-01", input={}))
    task = asyncio.ensure_future(wait(fal, mine))
    for _ in range(2000):
        await asyncio.sleep(0.005)
        waited = [j for j in queue.jobs.values() if j.polls >= 2]
        if waited:
            break
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    queue.script = [{"status": "COMPLETED"}]
    for job in queue.jobs.values():
        job.statuses = [{"status": "COMPLETED"}]
    assert (await fal.run(ComputeRequest(model="m", input={}))).output == {"answer": 42}
    assert (await fal.result(mine)).output == {"answer": 42}
    assert [s for s in queue.seen if s.method == "PUT"] == []
    assert not any(j.cancel_seen.is_set() for j in queue.jobs.values())


async def test_requests_refused_before_sending(queue, fal):
    with pytest.raises(ValidationError, match="audio_url is empty; upload the file first"):
        await fal.transcribe(TranscriptionRequest.from_file("talk.wav"))
    with pytest.raises(ValidationError, match="image_url is required for image-to-video"):
        await fal.image_to_video(VideoRequest(prompt="p"))
    with pytest.raises(TypeError, match="argument 'request': 'dict' object is not an instance of 'ImageRequest'"):
        fal.generate_image({"prompt": "x"})
    assert queue.seen == []


async def test_service_failures(queue, fal):
    queue.submit_status = 401
    with pytest.raises(AuthError, match="authentication failed"):
        await fal.generate_image(ImageRequest(prompt="x"))
    queue.submit_status = 503
    with pytest.raises(ProviderError) as info:
        await fal.run(ComputeRequest(model="m", input={}))
    assert info.value.status == 503 and "fal-secret" not in str(info.value)
    queue.submit_status = 200
    queue.output = {"nothing": True}
    with pytest.raises(drovik.DrovikError, match="missing 'video' field in response"):
        await fal.text_to_video(VideoRequest(prompt="x"))
    for output in ({"nothing": True}, {"model_glb": 3, "obj": {"file_size": 1}}, [{"url": "u"}]):
        queue.output = output
        with pytest.raises(drovik.DrovikError) as info:
            await fal.generate_3d(ThreeDRequest(prompt="x"))
        assert str(info.value) == ("serialization error: fal 3D output: missing "
                                   "model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field")



# An image entry is a record: a size that is not a 32-bit count, or a member of the wrong type, fails the output
# in the reader's words instead of reading as absent; null is absent; the array forms hold the members by position.
BAD_IMAGE_ENTRIES = [
    ({"url": "u", "width": 64.0}, "invalid type: floating point `64.0`, expected u32"),
    ({"width": -1}, "invalid value: integer `-1`, expected u32"),
    ({"height": 2**32}, "invalid value: integer `4294967296`, expected u32"),
    ({"width": True}, "invalid type: boolean `true`, expected u32"),
    ({"width": "64"}, 'invalid type: string "64", expected u32'),
    ({"url": 5}, "invalid type: integer `5`, expected a string"),
    ({"content_type": ["image/png"]}, "invalid type: sequence, expected a string"),
    (["u", 1, 2], "invalid length 3, expected struct FalImage with 4 elements"),
    ("https://x/i.png", 'invalid type: string "https://x/i.png", expected struct FalImage'),
]


@pytest.mark.parametrize("entry, fault", BAD_IMAGE_ENTRIES)
@pytest.mark.parametrize("method, request_obj, wrap, prefix", [
    ("generate_image", ImageRequest(prompt="x"), lambda e: {"images": [{"url": "ok"}, e]}, "failed to parse image output: "),
    ("upscale_image", UpscaleRequest(image_url="u", scale=2), lambda e: {"image": e}, "failed to parse upscale output: "),
    ("remove_background", BackgroundRemovalRequest(image_url="u"), lambda e: {"image": e}, "fal bg removal: "),
])
async def test_image_entries_are_read_as_records(queue, fal, method, request_obj, wrap, prefix, entry, fault):
    queue.output = wrap(entry)
    with pytest.raises(drovik.DrovikError) as info:
        await getattr(fal, method)(request_obj)
    assert str(info.value) == "serialization error: " + prefix + fault


@pytest.mark.parametrize("output, sizes", [
    ({"images": [{"url": "u", "width": None, "height": 4294967295, "content_type": None}]}, [(None, 4294967295)]),
    ({"images": [["u", 64, 32, "image/png"]]}, [(64, 32)]),
    ([[{"width": 1, "height": 2}]], [(1, 2)]),
    ([], []),
])
async def test_image_outputs_in_every_form(queue, fal, output, sizes):
    queue.output = output
    result = await fal.generate_image(ImageRequest(prompt="x"))
    assert [(i.width, i.height) for i in result.images] == sizes
    for bad, fault in [({"images": None}, "invalid type: null, expected a sequence"),
                       ([[], []], "invalid length 2, expected fewer elements in array")]:
        queue.output = bad
        with pytest.raises(drovik.DrovikError, match="^serialization error: failed to parse image output: " + re.escape(fault)):
            await fal.generate_image(ImageRequest(prompt="x"))
    for bad, fault in [({"img": {}}, "missing field `image`"), ([], "invalid length 0, expected struct FalUpscaleOutput with 1 element")]:
        queue.output = bad
        with pytest.raises(drovik.DrovikError, match="^serialization error: failed to parse upscale output: " + re.escape(fault)):
            await fal.upscale_image(UpscaleRequest(image_url="u", scale=2))

def test_setup_options_and_key(monkeypatch):
    monkeypatch.delenv("FAL_KEY", raising=False)
    with pytest.raises(AuthError):
        FalProvider()
    with pytest.raises(AuthError):
        FalProvider(options=FalOptions(api_key=""))
    with pytest.raises(AuthError):
        Transcription.fal()
    monkeypatch.setenv("FAL_KEY", "from-env")
    p = FalProvider()
    assert repr(p) == "FalProvider(model_id='anthropic/claude-sonnet-4.5')" and p.model_id == p.model_id
    o = FalOptions(model="m", enterprise=True, endpoint=FalLlmEndpointKind.OpenRouter, api_key="secret")
    assert repr(o) == 'FalOptions(model=Some("m"), enterprise=true)'
    o.base_url = "http://q"
    assert o.base_url == "http://q"
    with pytest.raises(TypeError, match="value"):
        o.enterprise = "yes"
    with pytest.raises(TypeError, match="endpoint"):
        FalOptions(endpoint=3)
    with pytest.raises(TypeError, match="options"):
        FalProvider(options={})
    t = Transcription.fal()
    assert t.provider_id == "fal" and repr(t) == "Transcription(provider_id='fal')"
    t.__init__(provider_id="other")
    assert t.provider_id == "fal"


async def test_transcription_front_end(queue, monkeypatch):
    monkeypatch.setenv("FAL_KEY", "k")
    bare = Transcription()
    assert bare.provider_id == ""
    with pytest.raises(TypeError, match="argument 'request'"):
        bare.transcribe({})
    with pytest.raises(NotImplementedError, match=r"subclass must override transcribe\(\)"):
        bare.transcribe(TranscriptionRequest(audio_url="u"))

    class Mine(Transcription):
        def __init__(self):
            super().__init__(provider_id="mine")

        async def transcribe(self, request):
            return request.audio_url

    m = Mine()
    assert (m.provider_id, repr(m)) == ("mine", "Transcription(provider_id='mine')")
    assert await m.transcribe(TranscriptionRequest(audio_url="u")) == "u"
    t = Transcription.fal(options=FalOptions(base_url=queue.url))
    with pytest.raises(ValidationError):
        await t.transcribe(TranscriptionRequest.from_file("a.wav"))


WHISPER_UNAVAILABLE = "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature"


async def test_whispercpp_transcription_front_end():
    t = Transcription.whispercpp()
    assert (t.provider_id, repr(t)) == ("whispercpp", "Transcription(provider_id='whispercpp')")
    t.__init__(provider_id="other")
    assert t.provider_id == "whispercpp"
    t = Transcription.whispercpp(options=drovik.WhisperOptions(model=drovik.WhisperModel.Base, language="en"))
    # This build has no whisper engine: the call fails as the engine's own provider does.
    for request, text in [(TranscriptionRequest.from_file("/tmp/a.wav"), WHISPER_UNAVAILABLE),
                          (TranscriptionRequest(audio_url="https://x/a.wav"),
                           "unsupported: whisper.cpp does not support remote URLs -- download the audio first and "
                           "pass a local path via `TranscriptionRequest::from_file`")]:
        with pytest.raises(drovik.WhisperError) as e:
            await t.transcribe(request)
        assert str(e.value) == text
    for options, text in [({"language": ""}, "language must not be empty when specified"),
                          ({"device": ""}, "device must not be empty when specified")]:
        with pytest.raises(RuntimeError) as e:
            Transcription.whispercpp(options=drovik.WhisperOptions(**options))
        assert str(e.value) == "whisper.cpp invalid options: " + text
    with pytest.raises(TypeError, match="options"):
        Transcription.whispercpp(options=FalOptions())
    with pytest.raises(TypeError, match="request"):
        t.transcribe("a.wav")


def test_job_status_and_handle_values():
    assert JobStatus.QUEUED == "queued" and JobStatus.CANCELLED == "cancelled"
    assert JobStatus.queued().kind == JobStatus.QUEUED and JobStatus.queued() != "queued"
    assert JobStatus.failed("x") == JobStatus.failed("x") and JobStatus.failed("x") != JobStatus.failed("y")
    assert JobStatus.completed() != JobStatus.running()
    assert repr(JobStatus.failed('rate "limited"')) == r'JobStatus.failed("rate \"limited\"")'
    assert repr(JobStatus.cancelled()) == "JobStatus.cancelled" and JobStatus.running().error is None
    with pytest.raises(TypeError):
        hash(JobStatus.queued())
    assert JobStatus.__eq__(1, JobStatus.queued()) is NotImplemented  # an unbound call with a foreign receiver
    with pytest.raises(TypeError):
        JobStatus.failed(3)
    for cls in (JobHandle, JobStatus, drovik.ComputeResult):
        with pytest.raises(TypeError):
            cls()


async def test_job_handle_keys(fal, queue):
    job = await fal.submit(ComputeRequest(model="a'b", input={}))
    assert repr(job) == "JobHandle(id='req-1', provider='fal', model='a'b')"
    with pytest.raises(KeyError):
        job["ID"]
    with pytest.raises(TypeError):
        job[1]


async def test_compute_front_end_drives_the_same_provider(queue, fal):
    queue.script = [{"status": "IN_PROGRESS"}, {"status": "COMPLETED"}]
    queue.output = {"ok": True}
    compute = drovik.Compute.from_fal(fal)
    job = await compute.submit(ComputeRequest(model="fal-ai/flux/dev", input={"prompt": "a cat"}))
    assert await compute.status(job) == JobStatus.RUNNING
    result = await compute.await_completion(job)
    assert result.output == {"ok": True}
    assert await compute.cancel(job) is None
    with pytest.raises(TypeError, match="argument 'provider'"):
        drovik.Compute.from_fal(object())
    with pytest.raises(TypeError, match="argument 'job'"):
        compute.status("req-1")
    with pytest.raises(TypeError):
        drovik.Compute()


async def test_completion_model_fal_chats_over_the_openai_router(monkeypatch):
    from mock_openai import MockOpenAI

    from drovik import ChatMessage, CompletionModel

    monkeypatch.setenv("FAL_KEY", "fal-secret")
    with MockOpenAI() as oai:
        run_base = oai.url.removesuffix("/v1")  # the mock's own prefix is not part of fal's run URL
        fal = helpers().fal_at(FalOptions(model="openai/gpt-4o"), run_base)
        assert fal.model_id == "openai/gpt-4o"
        assert (await fal.complete([ChatMessage.user("hi")])).content == "hello"
        req = oai.requests[-1]
        assert req["path"] == "/openrouter/router/openai/v1/chat/completions"
        assert req["headers"]["Authorization"] == "Key fal-secret"
        assert req["body"]["model"] == "openai/gpt-4o"
        chunks = []
        assert await fal.stream([ChatMessage.user("hi")], chunks.append) is None
        assert "".join(c.get("delta") or "" for c in chunks) == "Hello!"
    assert CompletionModel.fal().model_id == "anthropic/claude-sonnet-4.5"


async def test_embeddings_run_as_a_queued_job(queue, fal):
    queue.output = {"data": [{"embedding": [0.5, 1, "x"]}, {"index": 1}], "usage": {"prompt_tokens": 3, "total_tokens": 3}}
    model = fal.embedding_model()
    assert repr(model) == "FalEmbeddingModel(model_id='openai/text-embedding-3-small', dimensions=1536)"
    r = await model.embed(["a", "b"])
    assert r.embeddings == [[0.5, 1.0], []] and r.model == "openai/text-embedding-3-small"
    assert queue.seen[0].path == "/openrouter/router/openai/v1/embeddings"
    assert queue.seen[0].body == {"input": ["a", "b"], "model": "openai/text-embedding-3-small"}
    assert fal.embedding_model(model="m", dimensions=8).dimensions == 8
    queue.output = {"nope": 1}
    with pytest.raises(RuntimeError, match="fal embeddings: missing 'data' field"):
        await model.embed(["a"])
    with pytest.raises(TypeError, match="texts"):
        model.embed("a")


def test_retry_config_and_transport_handles(fal):
    tuned = fal.with_retry_config(drovik.RetryConfig(max_retries=1))
    assert tuned is not fal and repr(tuned) == repr(fal)
    assert isinstance(fal.http_client(), drovik.HttpClientHandle)
    model = fal.embedding_model()
    assert model.with_retry_config(drovik.RetryConfig()).model_id == model.model_id
    assert isinstance(model.http_client(), drovik.HttpClientHandle)
    with pytest.raises(TypeError, match="config"):
        fal.with_retry_config({})


# ---- chat over the queued and direct endpoints --------------------------------------------------------------


def chat_provider(queue, **options):
    """A provider whose queue and run endpoints are both the loopback mock."""
    opts = FalOptions(api_key="fal-secret", base_url=queue.url, **options)
    return fast(helpers().fal_at(opts, queue.run_url))


@pytest.mark.parametrize("options, messages, path, body", [
    ({"endpoint": FalLlmEndpointKind.OpenRouter},
     [drovik.ChatMessage.system("be brief"), drovik.ChatMessage.user("hi"), drovik.ChatMessage.assistant("yo")],
     "/openrouter/router",
     {"model": "anthropic/claude-sonnet-4.5", "prompt": "User: hi\n\nAssistant: yo", "system_prompt": "be brief"}),
    ({"endpoint": FalLlmEndpointKind.OpenRouter, "enterprise": True},
     [drovik.ChatMessage.user_image_url(text="what is it", url="https://x/cat.png")],
     "/openrouter/router/vision/enterprise",
     {"model": "anthropic/claude-sonnet-4.5", "prompt": "User: what is it", "image_urls": ["https://x/cat.png"]}),
    ({"endpoint": FalLlmEndpointKind.AnyLlm, "model": "google/gemini"},
     [drovik.ChatMessage.user_audio(text="listen", url="https://x/a.mp3"),
      drovik.ChatMessage.user_video(text="watch", url="https://x/v.mp4")],
     "/fal-ai/any-llm/video",
     {"model": "google/gemini", "prompt": "User: listen\n\nUser: watch", "video_url": "https://x/v.mp4"}),
    ({"enterprise": True, "auto_route_modality": False},
     [drovik.ChatMessage.user_audio(text="listen", url="https://x/a.mp3")],
     "/fal-ai/any-llm/enterprise", {"model": "anthropic/claude-sonnet-4.5", "prompt": "User: listen"}),
])
async def test_queued_chat_routes_by_media_and_sends_the_prompt_body(queue, options, messages, path, body):
    queue.script = [{"status": "IN_QUEUE"}, {"status": "IN_PROGRESS"},
                    {"status": "COMPLETED", "metrics": {"inference_time": 0.5}}]
    queue.output = {"output": "a cat", "partial": False}
    fal = chat_provider(queue, **options)
    r = await fal.complete(messages, drovik.CompletionOptions(temperature=0.7))
    assert (r.content, r.finish_reason, r.usage) == ("a cat", "stop", None)
    assert r.model == body["model"] and r.timing.execution_ms == 500 and r.timing.queue_ms is not None
    submit = queue.seen[0]
    assert (submit.method, submit.path, submit.headers["Authorization"]) == ("POST", path, "Key fal-secret")
    assert submit.body == {**body, "temperature": 0.699999988079071}
    assert [s.path for s in queue.seen[1:]] == [path + "/requests/req-1/status"] * 3 + [path + "/requests/req-1"]


async def test_direct_chat_and_responses_bodies_and_replies(queue):
    fal = chat_provider(queue)
    msgs = [drovik.ChatMessage.user("hi")]
    r = await fal.complete(msgs, drovik.CompletionOptions(model="openai/gpt-4o", max_tokens=5))
    assert (r.content, r.model, r.usage.total_tokens) == ("hello", "openai/gpt-4o", 5)
    assert r.timing.total_ms is not None and r.timing.queue_ms is None
    seen = queue.seen[-1]
    assert seen.path == "/run/openrouter/router/openai/v1/chat/completions"
    assert seen.body == {"max_tokens": 5, "messages": [{"content": "hi", "role": "user"}], "model": "openai/gpt-4o"}

    queue.run_replies["openrouter/router/openai/v1/responses"] = {
        "output": [{"type": "reasoning", "content": [{"type": "summary_text", "text": "hmm"}]},
                   {"type": "message", "content": [{"type": "output_text", "text": "yes"}]}],
        "usage": {"input_tokens": 4, "output_tokens": 1}}
    responses = chat_provider(queue, endpoint=FalLlmEndpointKind.OpenAiResponses)
    r = await responses.complete(msgs)
    assert (r.content, r.reasoning.text, r.finish_reason) == ("yes", "hmm", None)
    assert (r.usage.prompt_tokens, r.usage.completion_tokens, r.usage.total_tokens) == (4, 1, 5)
    assert queue.seen[-1].body == {"input": [{"content": [{"text": "hi", "type": "input_text"}], "role": "user"}],
                                   "model": "anthropic/claude-sonnet-4.5"}

    queue.run_replies["openrouter/router/openai/v1/chat/completions"] = {"choices": []}
    with pytest.raises(drovik.DrovikError, match="^serialization error: fal openai chat: no choices$"):
        await fal.complete(msgs)
    queue.run_status = 401
    with pytest.raises(AuthError):
        await fal.complete(msgs)


async def test_streaming_hands_three_key_chunk_dicts(queue):
    queue.stream_pieces = fal_events({"output": "Hel", "partial": True}, {"output": "Hello", "partial": True},
                                     {"output": "Hello!", "partial": False}, {"output": "ignored"})
    fal = chat_provider(queue, endpoint=FalLlmEndpointKind.AnyLlm)
    chunks = []
    assert await fal.stream([drovik.ChatMessage.user("hi")], chunks.append) is None
    assert chunks == [{"delta": "Hel", "finish_reason": None, "tool_calls": []},
                      {"delta": "lo", "finish_reason": None, "tool_calls": []},
                      {"delta": "!", "finish_reason": "stop", "tool_calls": []}]
    assert [list(c) for c in chunks] == [["delta", "finish_reason", "tool_calls"]] * 3
    assert queue.seen[-1].path == "/run/fal-ai/any-llm/stream"
    assert queue.seen[-1].body == {"model": "anthropic/claude-sonnet-4.5", "prompt": "User: hi"}

    # The OpenAI-compatible endpoints stream the chat body with "stream": true; tool calls reach the dict.
    call = {"index": 0, "id": "c1", "function": {"name": "look", "arguments": '{"q": 1}'}}
    queue.stream_pieces = [
        "data: " + json.dumps({"choices": [{"delta": {"tool_calls": [call]}}]}) + "\n\n",
        "data: " + json.dumps({"choices": [{"delta": {}, "finish_reason": "tool_calls"}]}) + "\n\ndata: [DONE]\n\n"]
    chunks = []
    await chat_provider(queue, endpoint=FalLlmEndpointKind.OpenAiResponses).stream([drovik.ChatMessage.user("hi")],
                                                                                   chunks.append)
    assert queue.seen[-1].path == "/run/openrouter/router/openai/v1/responses"
    assert queue.seen[-1].body["stream"] is True and "messages" in queue.seen[-1].body
    calls = [c["tool_calls"] for c in chunks if c["tool_calls"]]
    assert calls == [[{"arguments": {"q": 1}, "id": "c1", "name": "look"}]]
    assert list(calls[0][0]) == ["arguments", "id", "name"]


async def test_a_cancelled_stream_hands_no_further_chunk_to_its_callback(queue):
    queue.stream_pieces = fal_events({"output": "a", "partial": True}, {"output": "ab", "partial": True},
                                     {"output": "abc", "partial": False})
    fal = chat_provider(queue, endpoint=FalLlmEndpointKind.AnyLlm)
    given = await cancel_during_the_first_chunk(lambda on_chunk: fal.stream([drovik.ChatMessage.user("hi")], on_chunk))
    assert [c["delta"] for c in given] == ["a"]


CUT = "^completion error: stream error: stream ended before the reply was complete$"


@pytest.mark.parametrize("pieces, deltas, failure", [
    (fal_events({"output": "Hel", "partial": True}), ["Hel"], CUT),
    (['data: {"output": "Hel", "partial": true}\n\ndata: {"output": "Hello", "par'], ["Hel"], CUT),
    (["<html>bad gateway</html>"], [], CUT),
    (['data: {"output": "' + "x" * (1 << 20)] * 9, [], "^completion error: stream error: SSE event longer than"),
    (['data: {"output": "Hel"}\r\n\r\n', 'data: {"output": "Hello", "partial": false}\r\n\r\n'], ["Hel", "lo"], None),
    (['data: {"output": "Hel"}\n\n', "data: [DONE]\n\n"], ["Hel"], None),
])
async def test_a_stream_is_complete_only_with_its_last_event(queue, pieces, deltas, failure):
    # A body that closes before fal's last event is a failure, not a shorter answer.
    queue.stream_pieces = pieces
    fal = chat_provider(queue, endpoint=FalLlmEndpointKind.AnyLlm)
    seen = []
    call = fal.stream([drovik.ChatMessage.user("hi")], seen.append)
    if failure is None:
        await call
    else:
        with pytest.raises(RuntimeError, match=failure):
            await call
    assert [c["delta"] for c in seen] == deltas


class Stop(Exception):
    pass


async def test_stream_failures(queue):
    fal = chat_provider(queue, endpoint=FalLlmEndpointKind.OpenRouter)
    msgs = [drovik.ChatMessage.user("hi")]
    queue.stream_pieces = fal_events({"output": "a"}, {"output": "ab", "error": "quota exceeded"}, {"output": "abc"})
    seen = []
    with pytest.raises(RuntimeError, match="^request failed: fal: quota exceeded$"):
        await fal.stream(msgs, seen.append)
    assert seen == [{"delta": "a", "finish_reason": None, "tool_calls": []}]

    queue.stream_pieces = fal_events({"output": "a", "partial": False})

    def refuse(chunk):
        raise Stop(chunk["delta"])

    with pytest.raises(Stop, match="^a$"):
        await fal.stream(msgs, refuse)
    with pytest.raises(TypeError):
        await fal.stream(msgs, "not callable")

    async def coroutine_callback(chunk):  # its coroutines are made and dropped, never awaited
        seen.append("awaited")

    with pytest.warns(RuntimeWarning, match="never awaited"):
        await fal.stream(msgs, coroutine_callback)
        gc.collect()
    assert "awaited" not in seen
    queue.stream_status = 401
    with pytest.raises(RuntimeError, match="authentication failed") as e:
        await fal.stream(msgs, seen.append)
    assert type(e.value) is RuntimeError
    with pytest.raises(TypeError, match="messages"):
        fal.stream("hi", seen.append)
    with pytest.raises(TypeError, match="options"):
        fal.stream(msgs, seen.append, options={})
