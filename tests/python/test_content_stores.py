"""ContentStore: the in-memory and local-file stores, body conversion, subclasses, AsyncByteIter, and stores
made of Python callables."""

import asyncio
import gc
import os
import pathlib
import stat
import threading

import pytest

import drovik
from drovik import ContentHandle, ContentKind, ContentStore
from private_helpers import helpers
from cancellation import cancel_a_pending_read, cancel_reads_of_a_fifo

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 24


# ---- in memory ------------------------------------------------------------------------------------------------

async def test_in_memory_records_and_their_sources():
    s = ContentStore.in_memory()
    h = await s.put(b"abc", kind=ContentKind.Other)
    assert await s.resolve(h) == {"type": "base64", "data": "YWJj"}
    png = await s.put(PNG)
    assert (png.kind, png.mime_type, png.byte_size, png.display_name) == (ContentKind.Image, "image/png", len(PNG), None)
    url = await s.put("https://e.com/a/b.mp3")
    assert url.kind is ContentKind.Audio and url.mime_type is None
    assert await s.resolve(url) == {"type": "url", "url": "https://e.com/a/b.mp3"}
    with pytest.raises(drovik.UnsupportedError, match="only supports inline-bytes records"):
        await s.fetch_bytes(url)
    edited = ContentHandle(png.id, ContentKind.Video, mime_type="video/mp4")
    assert await s.metadata(edited) == {"kind": "image", "mime_type": "image/png", "byte_size": len(PNG),
                                        "display_name": None}
    assert [c async for c in await s.fetch_stream(png)] == [PNG]
    await s.delete(png)
    await s.delete(png)
    with pytest.raises(drovik.DrovikError, match=f"internal: InMemoryContentStore: handle '{png.id}' not found"):
        await s.metadata(png)


async def test_a_failing_stream_body_stores_nothing():
    s = ContentStore.in_memory()
    with pytest.raises(drovik.DrovikError, match="request failed: cut off"):
        await helpers().content_put_stream(s, [b"ab", b"cd"], error="cut off", size_hint=1 << 62)
    h = await helpers().content_put_stream(s, [b"ab", b"cd"], size_hint=4)
    assert await s.fetch_bytes(h) == b"abcd" and repr(s) == "ContentStore(InMemoryContentStore { inner: 1 records })"


# ---- local files ----------------------------------------------------------------------------------------------

async def test_local_store_files_and_permissions(tmp_path):
    root = tmp_path / "a" / "b"
    s = ContentStore.local_file(root)
    assert stat.S_IMODE(os.stat(root).st_mode) == 0o700 and stat.S_IMODE(os.stat(tmp_path / "a").st_mode) == 0o700
    h = await s.put(PNG)
    path = root / (h.id + ".png")
    assert (h.kind, h.mime_type, h.byte_size) == (ContentKind.Image, "image/png", len(PNG))
    assert path.read_bytes() == PNG and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert os.listdir(root) == [path.name]  # no temporary file left behind
    assert await s.resolve(h) == {"type": "file", "path": str(path)}
    notes = await s.put(b"# hi", mime_type="text/x-custom", display_name="notes.md")
    assert (root / (notes.id + ".md")).exists() and notes.kind is ContentKind.Code
    # The written file is the one resolve names; a name whose extension would make the file's name too long for
    # the file system (a caption with a dot in it) stores the file without one.
    for name in ["x.\0y", "../../up.sh", "/etc/passwd", "..", "a." + "x" * 220, "Taken on 2024.01.05 at the beach" * 9]:
        named = await s.put(b"n", display_name=name)
        written = pathlib.Path((await s.resolve(named))["path"])
        assert written.parent == root and written.read_bytes() == b"n"
        await s.delete(named)
    streamed = await helpers().content_put_stream(s, [b"x" * 5000, b"y" * 5000], mime_type="application/pdf")
    assert (streamed.byte_size, streamed.kind) == (10000, ContentKind.Other)
    chunks = [c async for c in await s.fetch_stream(streamed)]
    assert max(map(len, chunks)) <= 4096 and b"".join(chunks) == b"x" * 5000 + b"y" * 5000
    with pytest.raises(drovik.DrovikError, match="request failed: broken"):
        await helpers().content_put_stream(s, [b"part"], error="broken")
    assert sorted(os.listdir(root)) == sorted([path.name, notes.id + ".md", streamed.id + ".pdf"])

    await s.delete(h)
    assert not path.exists()
    with pytest.raises(drovik.DrovikError, match=f"handle '{h.id}' not found"):
        await s.resolve(h)
    other = ContentStore.local_file(str(root))  # an existing directory is fine; its index starts empty
    with pytest.raises(drovik.DrovikError, match="not found"):
        await other.fetch_bytes(notes)


async def test_local_store_registers_paths_in_place(tmp_path):
    s = ContentStore.local_file(tmp_path / "store")
    own = tmp_path / "photo.jpg"
    own.write_bytes(b"\xff\xd8\xff\xe0data")
    h = await s.put(own)
    assert (h.kind, h.mime_type, h.byte_size, h.display_name) == (ContentKind.Image, "image/jpeg", 8, "photo.jpg")
    assert await s.resolve(h) == {"type": "file", "path": str(own)}
    await s.delete(h)
    assert own.exists()
    missing = await s.put(pathlib.Path(tmp_path / "gone.stl"), byte_size=7)
    assert (missing.kind, missing.byte_size) == (ContentKind.ThreeDModel, 7)
    with pytest.raises(drovik.DrovikError, match="read failed for"):
        await s.fetch_bytes(missing)
    with pytest.raises(drovik.UnsupportedError, match="only Bytes and LocalPath bodies are supported"):
        await s.put("relative/name.png")


async def eventually(cond):
    for _ in range(1000):
        if cond():
            return True
        await asyncio.sleep(0.01)
    return cond()


@pytest.mark.parametrize("kind", ["local_file", "in_memory"])
async def test_a_cancelled_put_leaves_nothing_behind(tmp_path, kind):
    # A put whose awaitable was cancelled after the store took the content removes it again: nobody can reach it.
    s = ContentStore.local_file(tmp_path) if kind == "local_file" else ContentStore.in_memory()
    kept = []
    for turns in range(12):
        for body in (PNG * 1000, tmp_path.parent):
            task = asyncio.ensure_future(s.put(body))
            for _ in range(turns):
                await asyncio.sleep(0)
            task.cancel()
            try:
                kept.append(await task)
            except asyncio.CancelledError:
                pass
    for h in kept:
        await s.delete(h)
    # A cancelled put may still be running; what it stored goes once it has ended.
    assert await eventually(lambda: ("{ inner: 0 records }" in repr(s) or " index: 0 entries }" in repr(s))
                            and os.listdir(tmp_path) == []), (repr(s), os.listdir(tmp_path))
    assert tmp_path.parent.exists()
    h = await s.put(b"still usable")
    assert await s.fetch_bytes(h) == b"still usable"


async def test_registering_a_fifo_in_place_does_not_wait_for_a_writer(tmp_path):
    # Kind detection peeks only into regular files: opening a FIFO would wait for a writer, and reading it would
    # take bytes meant for its reader.
    fifo = tmp_path / "clip.png"
    os.mkfifo(fifo)
    try:
        h = await asyncio.wait_for(ContentStore.local_file(tmp_path / "store").put(fifo), 30)
        assert (h.kind, h.mime_type, h.display_name) == (ContentKind.Image, None, "clip.png")
    finally:
        try:  # lets a reader that did wait go
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass


@pytest.mark.parametrize("op", ["fetch_bytes", "fetch_stream"])
async def test_reading_a_fifo_registered_in_place_holds_no_worker_of_the_run_time(tmp_path, op):
    # Reads that wait for a writer wait on the blocking pool: cancelled ones held a worker each for good, and
    # enough of them stopped every other operation of the module.
    fifo = tmp_path / "live.wav"
    os.mkfifo(fifo)
    s = ContentStore.local_file(tmp_path / "store")
    h = await s.put(fifo)
    await cancel_reads_of_a_fifo(lambda: getattr(s, op)(h), fifo)
    fresh = tmp_path / "fresh.wav"
    os.mkfifo(fresh)
    h = await s.put(fresh)
    writer = threading.Thread(target=lambda: fresh.write_bytes(bytes(range(256)) * 40))
    writer.start()
    if op == "fetch_bytes":
        got = await s.fetch_bytes(h)
    else:
        got = b"".join([c async for c in await s.fetch_stream(h)])
    writer.join()
    assert got == bytes(range(256)) * 40


def test_local_store_creation_failure(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(drovik.DrovikError, match="LocalFileContentStore: failed to create root '.*file/sub'"):
        ContentStore.local_file(blocker / "sub")


# ---- the Python class -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("body,stored", [
    ([104, 105], b"hi"), (bytearray(b"xy"), b"xy"), ((1, 2), b"\x01\x02"), (memoryview(b"mv"), b"mv"),
])
async def test_byte_bodies(body, stored):
    s = ContentStore.in_memory()
    assert await s.fetch_bytes(await s.put(body)) == stored


@pytest.mark.parametrize("body", [[300], 3, {"a": 1}, None, [True]])
def test_bodies_that_are_refused(body):
    with pytest.raises(ValueError, match=r"ContentStore body must be bytes, str \(URL\), or pathlib.Path"):
        ContentStore.in_memory().put(body)


async def test_str_is_a_url_and_path_is_a_local_file():
    s = ContentStore.in_memory()
    assert (await s.resolve(await s.put("some/file.txt")))["type"] == "url"
    assert await s.resolve(await s.put(pathlib.Path("some/file.txt"))) == {"type": "file", "path": "some/file.txt"}

    class Raising:
        def __fspath__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        s.put(Raising())


def test_argument_errors_are_raised_at_call_time():
    s = ContentStore.in_memory()
    with pytest.raises(TypeError, match="kind"):
        s.put(b"x", kind="image")
    with pytest.raises(TypeError, match="handle"):
        s.resolve("drovik_x")
    with pytest.raises(OverflowError):
        s.put(b"x", byte_size=1 << 64)
    with pytest.raises(RuntimeError):  # no running event loop
        s.put(b"x")


async def test_subclasses_and_the_bare_class():
    bare = ContentStore()
    assert repr(bare) == "ContentStore(<subclass>)"
    with pytest.raises(NotImplementedError, match=r"^ContentStore subclass must override `put\(\)`$"):
        bare.put(object())
    with pytest.raises(NotImplementedError, match=r"`metadata\(\)`"):
        bare.metadata(ContentHandle("x", ContentKind.Other))

    class Mine(ContentStore):
        async def put(self, body, hint=None):
            return ContentHandle("mine", ContentKind.Data)

    m = Mine()
    assert (await m.put(b"x")).id == "mine"
    with pytest.raises(NotImplementedError, match=r"`resolve\(\)`"):
        m.resolve(ContentHandle("x", ContentKind.Other))
    assert type(Mine.in_memory()) is ContentStore
    with pytest.raises(TypeError):
        Mine(1)


# ---- AsyncByteIter and custom stores ---------------------------------------------------------------------------

async def _resolve(handle):
    return {"type": "url", "url": "u"}


async def _bytes(handle):
    return b"payload"


def custom(**kw):
    base = {"put": _put_handle, "resolve": _resolve, "fetch_bytes": _bytes}
    base.update(kw)
    return ContentStore.custom(**base)


async def _put_handle(body, hint):
    return ContentHandle("c1", ContentKind.Other)


async def test_custom_store_calls_and_defaults():
    seen = []

    async def put(body, hint):
        seen.append((body, hint))
        return ContentHandle("c1", ContentKind.Image)

    resolves = []

    async def resolve(handle):
        resolves.append(handle.id)
        return {"type": "url", "url": "u"}

    s = custom(put=put, resolve=resolve)
    assert repr(s) == 'ContentStore(CustomContentStore { name: "custom", .. })'
    h = await s.put(b"hi", mime_type="text/plain")
    await s.put(b"hi", mime_type="text/plain", kind=ContentKind.Image)
    await s.put("https://x/y")
    assert seen == [({"type": "bytes", "data": [104, 105]}, {"mime_type": "text/plain"}),
                    ({"type": "bytes", "data": [104, 105]}, {"mime_type": "text/plain", "kind_hint": "image"}),
                    ({"type": "url", "url": "https://x/y"}, {})]
    assert await s.metadata(h) == {"kind": "image", "mime_type": None, "byte_size": None, "display_name": None}
    assert resolves == ["c1"]
    assert [c async for c in await s.fetch_stream(h)] == [b"payload"]
    assert await s.delete(h) is None


async def test_stream_bodies_reach_put_as_an_async_iterator():
    got = {}

    async def put(body, hint):
        got["size_hint"] = body["size_hint"]
        got["chunks"] = [c async for c in body["stream"]]
        got["type"] = type(body["stream"]).__name__
        return ContentHandle("s", ContentKind.Other)

    s = custom(put=put, name="streams")
    await helpers().content_put_stream(s, [b"a", b"b", b"c"])
    assert got == {"size_hint": None, "chunks": [b"a", b"b", b"c"], "type": "AsyncByteIter"}
    assert "streams" in repr(s)


async def _gen_two_then(value):
    yield b"one"
    yield value


@pytest.mark.parametrize("returned,expected", [
    (b"", [b""]),
    (bytearray(b"ab"), [b"ab"]),
    ("gen", [b"one", b"two"]),
])
async def test_custom_fetch_stream_results(returned, expected):
    async def fetch_stream(handle):
        return _gen_two_then(b"two") if returned == "gen" else returned

    s = custom(fetch_stream=fetch_stream)
    it = await s.fetch_stream(ContentHandle("x", ContentKind.Other))
    assert [c async for c in it] == expected
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await it.__anext__()


async def test_an_empty_iterator_ends_at_once():
    async def nothing():
        return
        yield

    async def fetch_stream(handle):
        return nothing()

    it = await custom(fetch_stream=fetch_stream).fetch_stream(ContentHandle("x", ContentKind.Other))
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await it.__anext__()


async def test_a_failing_stream_yields_its_chunks_then_one_error():
    async def fetch_stream(handle):
        return _gen_two_then(5)

    it = await custom(fetch_stream=fetch_stream).fetch_stream(ContentHandle("x", ContentKind.Other))
    assert await it.__anext__() == b"one"
    with pytest.raises(drovik.DrovikError) as e:
        await it.__anext__()
    assert str(e.value) == ("request failed: failed to extract chunk: TypeError: async iterator must yield bytes, "
                            "bytearray, or a buffer-protocol object")
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()

    async def raising():
        yield b"a"
        raise ValueError("mid-stream")

    async def fetch_raising(handle):
        return raising()

    it = await custom(fetch_stream=fetch_raising).fetch_stream(ContentHandle("x", ContentKind.Other))
    assert [await it.__anext__()] == [b"a"]
    with pytest.raises(drovik.DrovikError, match="Python async iterator raised: ValueError: mid-stream"):
        await it.__anext__()


async def test_concurrent_anext_calls_take_each_chunk_once():
    async def many():
        for i in range(20):
            yield bytes([i])

    async def fetch_stream(handle):
        return many()

    it = await custom(fetch_stream=fetch_stream).fetch_stream(ContentHandle("x", ContentKind.Other))
    got = await asyncio.gather(*[it.__anext__() for _ in range(20)])
    assert sorted(got) == [bytes([i]) for i in range(20)]


def test_a_stream_whose_loop_closed_ends_instead_of_waiting_for_ever():
    # The iterator's steps run as tasks of the loop that read the first chunk; that loop closes while a step may
    # just have been handed to it. Read on from another loop, the stream ends (with an error) rather than hanging.
    async def chunks():
        for i in range(10):
            yield b"%d" % i

    async def fetch_stream(h):
        return chunks()

    async def unused(*args):
        raise AssertionError("not called")

    store = ContentStore.custom(put=unused, resolve=unused, fetch_bytes=unused, fetch_stream=fetch_stream)

    async def first():
        it = await store.fetch_stream(ContentHandle("x", ContentKind.Other))
        assert await it.__anext__() == b"0"
        return it

    async def rest(it):
        got = []
        try:
            async for c in it:
                got.append(c)
        except drovik.DrovikError as e:
            got.append(str(e))
        return got

    for _ in range(40):  # the loop's close meets the pump at a different point each time
        it = asyncio.run(first())
        got = asyncio.run(asyncio.wait_for(rest(it), 60))
        # It ends with an error, or cleanly: asyncio.run closes the async generators of its loop as it ends, so the
        # generator may have been closed after some of its chunks.
        last = got[-1] if got else b""
        assert isinstance(last, bytes) or "the event loop is closed" in last or "CancelledError" in last, got
        assert all(isinstance(c, bytes) for c in got[:-1]), got


@pytest.mark.parametrize("cancel_pending_read, ahead", [(False, 0), (True, 0), (False, 100)])
async def test_a_dropped_reader_cancels_the_iterator_step_it_waits_for(cancel_pending_read, ahead):
    # The reader takes one chunk and walks away while the iterator hangs on its next step, or (`ahead` chunks
    # ready) while the store reads ahead of it: that step is cancelled, or the generator closed, on the loop's
    # thread, rather than left pending for good or closed on a thread of the run time, where the event it sets
    # would not wake the loop.
    loop_thread = threading.get_ident()
    for _ in range(5):
        closed = asyncio.Event()
        closed_on = []

        async def hanging():
            try:
                yield b"first"
                for k in range(ahead):
                    yield b"%d" % k
                await asyncio.Event().wait()
                yield b"never"
            finally:
                closed_on.append(threading.get_ident())
                closed.set()

        async def fetch_stream(handle):
            return hanging()

        it = await custom(fetch_stream=fetch_stream).fetch_stream(ContentHandle("x", ContentKind.Other))
        assert await it.__anext__() == b"first"
        if cancel_pending_read:
            await cancel_a_pending_read(it)
        # The reader walks away when the iterator is freed; now and then asyncio's own objects of the awaits above
        # keep it in a reference cycle, which only the collector frees.
        del it
        gc.collect()
        await asyncio.wait_for(closed.wait(), 30)
        assert closed_on == [loop_thread]


def _plain_put(body, hint):
    return ContentHandle("p", ContentKind.Other)


async def _boom_put(body, hint):
    raise ValueError("boom")


async def _dict_put(body, hint):
    return {"id": "x"}


async def _nope_resolve(handle):
    return {"type": "nope"}


async def _str_bytes(handle):
    return "text"


async def _int_stream(handle):
    return 7


@pytest.mark.parametrize("kw,call,message", [
    ({"put": 5}, "put", "put dispatch failed: TypeError: 'int' object is not callable"),
    ({"put": _plain_put}, "put", "put raised: TypeError: "),
    ({"put": _boom_put}, "put", "put raised: ValueError: boom"),
    ({"put": _dict_put}, "put", "put() must return a ContentHandle: 'dict' object is not an instance of 'ContentHandle'"),
    ({"resolve": _nope_resolve}, "resolve", "resolve() result is not a valid MediaSource: unknown variant `nope`"),
    ({"fetch_bytes": _str_bytes}, "fetch_bytes", "fetch_bytes() must return bytes: 'str' object cannot be converted"),
    ({"fetch_stream": _int_stream}, "fetch_stream", "fetch_stream() must return bytes or AsyncIterator[bytes]"),
])
async def test_custom_callback_failures(kw, call, message):
    s = custom(**kw)
    arg = b"x" if call == "put" else ContentHandle("x", ContentKind.Other)
    with pytest.raises(drovik.ProviderError) as e:
        await getattr(s, call)(arg)
    assert e.value.provider == "custom"
    assert str(e.value).startswith("custom error: " + message), str(e.value)


async def test_custom_fetch_bytes_accepts_bytearray_and_delete_result_is_ignored():
    async def fb(handle):
        return bytearray(b"ok")

    async def delete(handle):
        return "ignored"

    s = custom(fetch_bytes=fb, delete=delete)
    h = ContentHandle("x", ContentKind.Other)
    assert await s.fetch_bytes(h) == b"ok"
    assert await s.delete(h) is None
