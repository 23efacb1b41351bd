"""mypy checks a user's program against the installed package, as it finds it in site-packages (the stub
beside the module, marked by py.typed): a program using workflows, models, messages,
tools and stores passes, and the faults the stub exists to catch are reported."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import drovik

pytest.importorskip("mypy")

GOOD = '''
import asyncio
from typing import Awaitable, Optional

from drovik import (ChatMessage, CompletionModel, CompletionOptions, CompletionResponse, ContentPart, Context,
                    FileCheckpointStore, ProviderOptions, StartEvent, StopEvent, TokenUsage, ToolCall, ToolDef,
                    Workflow, WorkflowResult, step, AuthMethod, ContentHandle, ContentKind, EmbeddingModel,
                    OpenAiCompatConfig, OpenAiCompatProvider, TogetherProvider, DerefRequest, DerefResponse,
                    DrovikPeerClient, DrovikPeerServer, HttpPeerClient, PeerClient, PeerRemoteRefDescriptor,
                    RemoteWorkflowRequest, RemoteWorkflowResponse, SubWorkflowRequest, SubWorkflowResponse,
                    load_client_tls, resolve_peer_token, AudioResult, Compute,
                    ComputeRequest, ComputeResult, CustomProvider, FalLlmEndpointKind, FalOptions, FalProvider,
                    ImageRequest, ImageResult, JobHandle, JobStatus, SpeechRequest, Transcription,
                    TranscriptionRequest, TranscriptionResult, TTSProvider, ImageContent, ImageSource,
                    LangfuseConfig, MessageContent, RetryCompletionModel, ChatMessageInput, ChatRole,
                    InferenceImage, InferenceImageSource, InferenceResult, InferenceToolCall, InferenceUsage,
                    DiffusionOptions, DiffusionScheduler, LlamaCppOptions, MistralEngineOptions, Quantization)
from pathlib import Path


@step
async def answer(ctx: Context, ev: StartEvent) -> StopEvent:
    ctx.set("seen", 1)
    return StopEvent(result="done")


class Echo(CompletionModel):
    async def complete(self, messages, options=None):  # type: ignore[no-untyped-def]
        return await super().complete(messages, options)


async def main() -> None:
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url="http://127.0.0.1:1"))
    tool = ToolDef(name="lookup", description="find", parameters={"type": "object"}, handler=None)
    msgs = [ChatMessage.system("s"), ChatMessage.user("u"),
            ChatMessage.assistant("", tool_calls=[ToolCall(id="c", name="lookup", arguments={})]),
            ChatMessage.tool_result_parts(call_id="c", name="lookup", parts=[ContentPart.text(text="r")]),
            ChatMessage.user_image_url(text="see", url="https://example.invalid/a.png"),
            ChatMessage("user", MessageContent.image(ImageContent(source=ImageSource.url("https://example.invalid/b"))))]
    pending: Awaitable[CompletionResponse] = model.complete(msgs, CompletionOptions(tools=[tool]))
    resp = await pending
    text: Optional[str] = resp.content
    calls: list[ToolCall] = resp.tool_calls
    usage: Optional[TokenUsage] = TokenUsage(prompt_tokens=1)
    print(text, [c.name for c in calls], resp["model"], usage)
    handler = await Workflow("w", [answer]).run()
    result: WorkflowResult = await handler.result()
    print(result, FileCheckpointStore("/tmp/never-written"))
    cfg = OpenAiCompatConfig(provider_name="acme", base_url="http://127.0.0.1:1", api_key="k", default_model="m",
                             auth_method=AuthMethod.KeyPrefix, extra_headers=[("X-A", "1")])
    compat = OpenAiCompatProvider(config=cfg)
    reply: CompletionResponse = await compat.complete(msgs)
    emb: EmbeddingModel = compat.embedding_model(model="e", dimensions=8)
    together_emb: EmbeddingModel = TogetherProvider(options=ProviderOptions(api_key="k")).embedding_model()
    handle = ContentHandle("id", ContentKind.from_mime("image/png"), byte_size=3)
    kind: ContentKind = handle.kind
    print(reply.content, emb.dimensions, together_emb.model_id, kind.name_str, compat.model_id)
    lf = LangfuseConfig("pk", "sk")
    lf.host = None
    lf.batch_size = 10
    host: Optional[str] = lf.host
    wrapped_id: str = RetryCompletionModel(model).model_id
    print(host, wrapped_id)
    local = InferenceResult(finish_reason="stop", model="m", usage=InferenceUsage(total_tokens=2),
                            tool_calls=[InferenceToolCall(id="1", name="n", arguments="{}")])
    local_text: Optional[str] = local.content
    local_total: int = local.usage.total_tokens
    local_args: str = local.tool_calls[0].arguments
    image_msg = ChatMessageInput.with_images(ChatRole.User, "t", [InferenceImage.from_path("/x.png")])
    raw: Optional[bytes] = InferenceImageSource.bytes(b"x").data
    print(local_text, local_total, local_args, image_msg.has_images(), image_msg.images[0].source.kind, raw)
    diffusion = DiffusionOptions(width=768, scheduler=DiffusionScheduler.Ddim)
    diffusion.guidance_scale = 7.5
    steps: Optional[int] = diffusion.num_inference_steps
    quant: Optional[str] = MistralEngineOptions("m", quantization=Quantization.Q4KM).quantization
    llama = LlamaCppOptions(model_path="/m.gguf")
    llama.n_gpu_layers = None
    print(steps, quant, llama.model_path, diffusion.scheduler)


class LocalPeer(PeerClient):
    async def invoke_sub_workflow(self, request: RemoteWorkflowRequest) -> RemoteWorkflowResponse:
        return RemoteWorkflowResponse(result=request.input_value(), error=None)


async def remote() -> None:
    load_client_tls(Path("c.pem"), "k.pem", Path("ca.pem"))
    token: Optional[str] = resolve_peer_token()
    peer: DrovikPeerClient = await DrovikPeerClient.connect("http://127.0.0.1:1", "node-a", cert_pem_path=None)
    pending: Awaitable[SubWorkflowResponse] = peer.invoke_sub_workflow(
        SubWorkflowRequest("w", ("s",), {"k": 1}, timeout_secs=5))
    resp = await pending
    refs: dict[str, PeerRemoteRefDescriptor] = resp.remote_refs()
    key = next(iter(refs))
    payload: bytes = await peer.deref_session_ref(key)
    gone: bool = await peer.release_session_ref(key)
    http = HttpPeerClient.new_http("http://127.0.0.1:1", "node-a")
    deref: DerefResponse = await http.deref_session_ref(DerefRequest(key))
    await DrovikPeerServer("node-b").serve("127.0.0.1:0")
    print(token, resp.error, resp.result_value(), payload, gone, deref.payload, refs[key].created_at_epoch_ms)


class MyTts(TTSProvider):
    async def text_to_speech(self, request: SpeechRequest) -> AudioResult:
        raise NotImplementedError


async def media(msgs: list[ChatMessage]) -> None:
    fal = FalProvider(options=FalOptions(api_key="k", endpoint=FalLlmEndpointKind.AnyLlm))
    job: JobHandle = await fal.submit(ComputeRequest(model="fal-ai/flux/dev", input={"prompt": "a cat"}))
    done: ComputeResult = await Compute.from_fal(fal).await_completion(job)
    state: str = await fal.status(job)
    await fal.stream(msgs, lambda chunk: print(chunk["delta"]))
    images: ImageResult = await fal.generate_image(ImageRequest(prompt="cat", width=512))
    heard: TranscriptionResult = await Transcription.whispercpp().transcribe(TranscriptionRequest.from_file("a.wav"))
    spoken: AudioResult = await CustomProvider(MyTts(), provider_id="mine").text_to_speech(SpeechRequest(text="hi"))
    print(done.output, state, images.images, heard.segments, spoken.audio, job.submitted_at)
'''

BAD = '''
import asyncio
from drovik import ChatMessage, CompletionModel, DrovikPeerClient

async def main(model: CompletionModel, peer: DrovikPeerClient) -> None:
    asyncio.create_task(model.complete([ChatMessage.user("u")]))
    reply: str = (await model.complete([ChatMessage.user("u")])).content
    ChatMessage.assistant("x", tool_calls=["not a call"])
    asyncio.run(DrovikPeerClient.connect("http://127.0.0.1:1", "n"))
    text: str = await peer.release_session_ref("k")
'''


MEDIA_GOOD = '''
from drovik import (AudioResult, DiffusionOptions, DiffusionProvider, DiffusionScheduler, ImageRequest, ImageResult,
                    PiperOptions, PiperProvider, SpeechRequest, TranscriptionRequest, TranscriptionResult,
                    WhisperCppProvider, WhisperModel, WhisperOptions)

async def media(t: TranscriptionRequest, s: SpeechRequest, i: ImageRequest) -> None:
    whisper = WhisperCppProvider(options=WhisperOptions(model=WhisperModel.Small, language="en"))
    heard: TranscriptionResult = await whisper.transcribe(t)
    loaded: bool = await whisper.is_loaded()
    piper = PiperProvider(options=PiperOptions(model_id="en_US-amy-medium", speaker_id=1))
    spoken: AudioResult = await piper.text_to_speech(s)
    options = DiffusionOptions(width=256, scheduler=DiffusionScheduler.EulerA)
    options.guidance_scale = 5.0
    drawn: ImageResult = await DiffusionProvider(options=options).generate_image(i)
    print(heard, loaded, spoken, drawn, whisper.provider_id, piper.engine_available)
'''

MEDIA_BAD = '''
from drovik import DiffusionProvider, ImageRequest, PiperProvider, WhisperCppProvider

async def media(i: ImageRequest) -> None:
    await WhisperCppProvider().transcribe("clip.wav")
    await PiperProvider().text_to_speech(i)
    steps: str = DiffusionProvider().num_inference_steps
'''


# Where the package under test is installed (site-packages, or the directory a build was installed into, which
# the tests find through PYTHONPATH): the checkers look for it there, as they do for a user who installed it so.
PACKAGE_DIR = str(Path(drovik.__file__).resolve().parent.parent)


def run_mypy(tmp_path, source):
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(source), encoding="utf-8")
    # The interpreter of the tests runs mypy, which looks for drovik among its installed packages; no stub is
    # put on a search path by hand, and the program's directory holds nothing but the program.
    cmd = [sys.executable, "-m", "mypy", "--strict-optional", "--no-incremental", "--no-error-summary",
           "--cache-dir", str(tmp_path / "cache"), "--hide-error-context", "--no-pretty", str(program)]
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": PACKAGE_DIR}
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    return done.returncode, done.stdout + done.stderr


def test_mypy_finds_the_installed_package(tmp_path):
    package = Path(drovik.__file__).parent
    assert package.name == "drovik" and Path(drovik.__file__).name.startswith("__init__.")
    assert (package / "__init__.pyi").is_file() and (package / "py.typed").is_file()
    code, out = run_mypy(tmp_path, "import drovik\nreveal_type(drovik.Workflow)\n")
    assert code == 0 and "Cannot find implementation or library stub" not in out, out
    assert "def (name: builtins.str" in out or "drovik.Workflow" in out, out


def test_a_program_using_the_module_type_checks(tmp_path):
    code, out = run_mypy(tmp_path, GOOD)
    assert code == 0, out


def test_misuse_is_reported(tmp_path):
    code, out = run_mypy(tmp_path, BAD)
    assert code == 1, out
    lines = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in lines] == ["6", "7", "8", "9", "10"], out
    assert "create_task" in lines[0] and "Awaitable[CompletionResponse]" in lines[0]
    assert "Optional[str]" in lines[1] or "str | None" in lines[1]
    assert "ToolCall" in lines[2]
    assert "Awaitable[DrovikPeerClient]" in lines[3] and "Coroutine" in lines[3]
    assert "bool" in lines[4]


def test_the_local_media_engines_are_described(tmp_path):
    code, out = run_mypy(tmp_path, MEDIA_GOOD)
    assert code == 0, out
    bad = tmp_path / "bad"
    bad.mkdir()
    code, out = run_mypy(bad, MEDIA_BAD)
    assert code == 1, out
    lines = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in lines] == ["5", "6", "7"], out
    assert "TranscriptionRequest" in lines[0] and "SpeechRequest" in lines[1]


# ---- subclasses: mypy and pyright ------------------------------------------------------------------------------

def subclassable_classes():
    """The exported classes a Python class may derive from."""
    out = []
    for name in drovik.__all__:
        value = getattr(drovik, name)
        if isinstance(value, type) and not issubclass(value, BaseException) and value.__flags__ & (1 << 10):
            out.append(name)
    return out


# What each subclassable class's constructor takes, as a program writes it.
CONSTRUCTOR_ARGUMENTS = {
    "Event": "", "DrovikState": "", "PeerClient": "", "CheckpointStore": "", "HttpClient": "", "ProviderInfo": "",
    "Tool": "", "LocalModel": "", "StructuredOutput": "", "ModelRegistry": "", "ImageModel": "", "HostDispatch": "",
    "CompletionModel": "", "MistralEngineOptions": '"m"', "PiperOptions": "model_id='voice'", "UsageEmitter": "",
    "Middleware": "", "EmbeddingModel": "", "Transcription": "", "TokenCounter": "",
    "ToolDef": "name='n', description='d', parameters={}, handler=None",
    "ContentHandle": "'id', drovik.ContentKind.from_mime('image/png'), byte_size=3", "ContentStore": "",
    "MistralEngineProvider": "options=drovik.MistralEngineOptions('m')", "TTSProvider": "", "MusicProvider": "",
    "ImageProvider": "", "VideoProvider": "", "ThreeDProvider": "", "BackgroundRemovalProvider": "",
    "VoiceProvider": "", "ProgressCallback": "", "MemoryStore": "", "MemoryBackend": "",
}


def subclass_program(names):
    lines = ["import typing", "import drovik", ""]
    for n in names:
        lines += [f"class My{n}(drovik.{n}):", "    extra: int = 1", "", "    def more(self) -> str:",
                  "        return 'x'", ""]
    lines += ["def use() -> None:"]
    for n in names:
        lines += [f"    my_{n} = My{n}({CONSTRUCTOR_ARGUMENTS[n]})",
                  f"    typing.assert_type(my_{n}, My{n})",
                  f"    extra_{n}: int = my_{n}.extra",
                  f"    more_{n}: str = my_{n}.more()",
                  f"    print(extra_{n}, more_{n})"]
    return "\n".join(lines) + "\n"


def run_pyright(tmp_path, source):
    """pyright as installed from PyPI (its package carries the checker it runs), against the interpreter of the
    tests; the version check and every other network access are off."""
    node = shutil.which("node", path="/usr/bin:/bin:/usr/local/bin")
    assert node, "pyright needs node on PATH (scripts/setup.sh installs it)"
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(source), encoding="utf-8")
    env = {"PATH": os.path.dirname(node) + ":/usr/bin:/bin", "HOME": str(tmp_path), "PYTHONPATH": PACKAGE_DIR,
           "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1", "PYRIGHT_PYTHON_GLOBAL_NODE": "1"}
    cmd = [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, str(program)]
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    report = json.loads(done.stdout)
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"]
    return errors, done.stdout + done.stderr


def test_every_subclassable_class_has_its_constructor_arguments_listed():
    assert sorted(CONSTRUCTOR_ARGUMENTS) == sorted(subclassable_classes())


def test_pyright_finds_the_installed_package(tmp_path):
    pytest.importorskip("pyright")
    errors, out = run_pyright(tmp_path, "import drovik\nreveal_type(drovik.Workflow)\n")
    assert errors == [], out
    assert "reportMissingModuleSource" not in out and "Import \"drovik\" could not be resolved" not in out, out


def test_subclasses_keep_their_own_type_for_mypy_and_pyright(tmp_path):
    pytest.importorskip("pyright")
    source = subclass_program(subclassable_classes())
    code, out = run_mypy(tmp_path, source)
    assert code == 0, out
    (tmp_path / "p").mkdir()
    errors, out = run_pyright(tmp_path / "p", source)
    assert errors == [], "\n".join(f"{e['range']['start']['line'] + 1}: {e['message']}" for e in errors)


# ---- the two forms of stream(): an async iterator without on_chunk, an awaitable with it ----------------------

STREAMS = '''
import typing
from drovik import (CachedCompletionModel, ChatMessage, CompletionModel, CompletionStream, FallbackModel,
                    RetryCompletionModel)

Model = typing.Union[CompletionModel, RetryCompletionModel, CachedCompletionModel, FallbackModel]

async def good(m: Model) -> None:
    msgs = [ChatMessage.user("u")]
    stream: CompletionStream = m.stream(msgs)
    async for chunk in m.stream(msgs, options=None):
        print(stream, chunk.get("delta"))
    await m.stream(msgs, lambda chunk: None)
    await m.stream(msgs, on_chunk=print)

async def bad(m: Model) -> None:
    await m.stream([ChatMessage.user("u")])
    async for chunk in m.stream([ChatMessage.user("u")], on_chunk=print):
        pass
'''


def test_each_form_of_stream_is_typed_as_what_it_gives(tmp_path):
    source = textwrap.dedent(STREAMS)
    bad_from = source.splitlines().index("async def bad(m: Model) -> None:") + 1
    code, out = run_mypy(tmp_path, source)
    lines = [line for line in out.splitlines() if ": error:" in line]
    assert lines and all(int(line.split(":")[1]) > bad_from for line in lines), out
    assert {int(line.split(":")[1]) - bad_from for line in lines} == {1, 2}, out
    if shutil.which("node", path="/usr/bin:/bin:/usr/local/bin"):
        pytest.importorskip("pyright")
        (tmp_path / "p").mkdir()
        errors, out = run_pyright(tmp_path / "p", source)
        assert errors and {e["range"]["start"]["line"] + 1 - bad_from for e in errors} == {1, 2}, out
