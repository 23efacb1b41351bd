"""mypy checks a user's program against the installed drovik.pyi: a program using workflows, models, messages,
tools and stores passes, and the faults the stub exists to catch are reported."""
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
                    OpenAiCompatConfig, OpenAiCompatProvider, TogetherProvider)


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
            ChatMessage.user_image_url(text="see", url="https://example.invalid/a.png")]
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
'''

BAD = '''
import asyncio
from drovik import ChatMessage, CompletionModel

async def main(model: CompletionModel) -> None:
    asyncio.create_task(model.complete([ChatMessage.user("u")]))
    reply: str = (await model.complete([ChatMessage.user("u")])).content
    ChatMessage.assistant("x", tool_calls=["not a call"])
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


def run_mypy(tmp_path, source):
    stubs = tmp_path / "stubs"
    stubs.mkdir(exist_ok=True)
    shutil.copy(Path(drovik.__file__).with_name("drovik.pyi"), stubs / "drovik.pyi")
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(source), encoding="utf-8")
    cmd = [sys.executable, "-m", "mypy", "--strict-optional", "--no-incremental", "--no-error-summary",
           "--cache-dir", str(tmp_path / "cache"), "--hide-error-context", "--no-pretty", str(program)]
    env = {"MYPYPATH": str(stubs), "PATH": "/usr/bin:/bin"}
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    return done.returncode, done.stdout + done.stderr


def test_a_program_using_the_module_type_checks(tmp_path):
    code, out = run_mypy(tmp_path, GOOD)
    assert code == 0, out


def test_misuse_is_reported(tmp_path):
    code, out = run_mypy(tmp_path, BAD)
    assert code == 1, out
    lines = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in lines] == ["6", "7", "8"], out
    assert "create_task" in lines[0] and "Awaitable[CompletionResponse]" in lines[0]
    assert "Optional[str]" in lines[1] or "str | None" in lines[1]
    assert "ToolCall" in lines[2]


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
