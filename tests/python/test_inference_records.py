"""The value classes of local, in-process chat inference: construction, copies on read, reprs and refusals."""

import asyncio
import pathlib

import pytest

import drovik
from drovik import (
    ChatMessageInput,
    ChatRole,
    InferenceChunk,
    InferenceImage,
    InferenceImageSource,
    InferenceResult,
    InferenceToolCall,
    InferenceUsage,
)
from private_helpers import helpers


def test_reprs():
    call = InferenceToolCall(id="c\t1", name="f", arguments='{"a": 1}')
    usage = InferenceUsage(prompt_tokens=3, completion_tokens=4, total_time_sec=1.5)
    cases = [
        (call, 'InferenceToolCall(id="c\\t1", name="f")'),
        (usage, "InferenceUsage(prompt=3, completion=4, total=0, time_sec=1.5)"),
        (InferenceUsage(), "InferenceUsage(prompt=0, completion=0, total=0, time_sec=0)"),
        (InferenceResult(finish_reason="stop", model="m", usage=usage), 'InferenceResult(model="m", finish_reason="stop")'),
        (InferenceChunk(delta='a"b'), 'InferenceChunk(delta=Some("a\\"b"), finish_reason=None)'),
        (InferenceChunk(finish_reason="length"), 'InferenceChunk(delta=None, finish_reason=Some("length"))'),
        (InferenceImageSource.bytes(b"\x89PNG"), 'InferenceImageSource(kind="bytes")'),
        (InferenceImage.from_path("/img.png"), 'InferenceImage(source_kind="path")'),
        (ChatMessageInput.with_images(ChatRole.User, "héllo", [InferenceImage.from_bytes(b"x")]),
         "ChatMessageInput(role=User, text_len=6, images=1)"),
        (ChatMessageInput.text_only(ChatRole.Tool, ""), "ChatMessageInput(role=Tool, text_len=0, images=0)"),
    ]
    for obj, text in cases:
        assert repr(obj) == text


def test_fields_are_copies_and_sources_expose_their_variant():
    call = InferenceToolCall(id="c1", name="f", arguments="[1, 2]")
    calls = [call]
    result = InferenceResult(finish_reason="stop", model="m", usage=InferenceUsage(total_tokens=9), content="hi",
                             reasoning_content="because", tool_calls=calls)
    calls.append(call)
    got = result.tool_calls
    got.clear()
    assert len(result.tool_calls) == 1 and result.tool_calls[0].arguments == "[1, 2]"
    assert result.usage.total_tokens == 9 and result.usage is not result.usage
    assert (result.content, result.reasoning_content) == ("hi", "because")
    assert InferenceChunk(tool_calls=(call,)).tool_calls[0].name == "f"

    data = InferenceImageSource.bytes(b"\x89PNG")
    path = InferenceImageSource.path(pathlib.Path("/no/such/file.png"))  # never opened
    assert (data.kind, data.bytes, data.path) == ("bytes", b"\x89PNG", None)
    assert (path.kind, path.bytes, path.path) == ("path", None, pathlib.Path("/no/such/file.png"))
    assert isinstance(path.path, pathlib.Path)
    # The same values under the names that do not shadow the factories.
    assert (data.data, data.path_value) == (b"\x89PNG", None)
    assert (path.data, path.path_value) == (None, pathlib.Path("/no/such/file.png"))
    assert InferenceImageSource.bytes(b"").data == b""
    image = InferenceImage(source=path)
    assert image.source.path == pathlib.Path("/no/such/file.png")
    msg = ChatMessageInput(role=ChatRole.Assistant, text="t", images=[image, InferenceImage.from_bytes(b"b")])
    assert msg.has_images() and [i.source.kind for i in msg.images] == ["path", "bytes"]
    assert msg.role == ChatRole.Assistant and msg.role == 2
    assert not ChatMessageInput(role=ChatRole.User, text="t").has_images()


def test_refusals_name_the_argument():
    usage = InferenceUsage()
    for call, name in [
        (lambda: InferenceToolCall(id=1, name="f", arguments="{}"), "id"),
        (lambda: InferenceUsage(prompt_tokens=2**32), "prompt_tokens"),
        (lambda: InferenceUsage(total_time_sec="1"), "total_time_sec"),
        (lambda: InferenceResult(finish_reason="stop", model="m", usage={}), "usage"),
        (lambda: InferenceResult(finish_reason="stop", model="m", usage=usage, tool_calls="ab"), "tool_calls"),
        (lambda: InferenceChunk(tool_calls=[usage]), "tool_calls"),
        (lambda: InferenceImageSource.bytes("not bytes"), "data"),
        (lambda: InferenceImage(source=b"x"), "source"),
        (lambda: ChatMessageInput(role=1, text="x"), "role"),
        (lambda: ChatMessageInput.with_images(ChatRole.User, "x", [b"x"]), "images"),
    ]:
        with pytest.raises((TypeError, OverflowError), match=name):
            call()
    with pytest.raises(TypeError):
        InferenceImageSource()


async def test_a_chunk_stream_yields_its_chunks_then_stays_exhausted():
    call = InferenceToolCall(id="c1", name="f", arguments="{}")
    chunks = [InferenceChunk(delta="a", reasoning_delta="r", tool_calls=[call]), InferenceChunk(finish_reason="stop")]
    stream = helpers().inference_chunk_stream(chunks)
    assert type(stream) is drovik.InferenceChunkStream and stream.__aiter__() is stream
    got = [c async for c in stream]
    assert [repr(c) for c in got] == [repr(c) for c in chunks]
    assert (got[0].reasoning_delta, [t.id for t in got[0].tool_calls]) == ("r", ["c1"])
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            await stream.__anext__()

    # Overlapping awaits are served one after another: each chunk goes to exactly one of them, the one left over
    # finds the stream ended.
    many = helpers().inference_chunk_stream([InferenceChunk(delta=str(i)) for i in range(5)])
    results = await asyncio.gather(*(many.__anext__() for _ in range(6)), return_exceptions=True)
    ended = [r for r in results if isinstance(r, StopAsyncIteration)]
    assert len(ended) == 1 and sorted(r.delta for r in results if r not in ended) == ["0", "1", "2", "3", "4"]

    # An engine error ends the stream: the error is raised once, then the stream is exhausted.
    failing = helpers().inference_chunk_stream([InferenceChunk(delta="x"), "out of memory", InferenceChunk(delta="y")])
    assert (await failing.__anext__()).delta == "x"
    with pytest.raises(drovik.MistralEngineError, match="^mistral inference failed: out of memory$") as e:
        await failing.__anext__()
    assert isinstance(e.value, drovik.ProviderError)
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await failing.__anext__()

    with pytest.raises(TypeError):
        drovik.InferenceChunkStream()
    assert "InferenceChunk items" in drovik.InferenceChunkStream.__doc__
