"""The provider file stores against loopback file services: uploads with their multipart bodies, fetches,
deletes, status mapping, and the refusals that keep handles and names from reaching where they should not."""

import asyncio
import gc

import pytest

import drovik
from drovik import ContentKind, ContentStore
from mock_files import Forced, MockFiles
from cancellation import cancel_a_pending_read, cancel_reads_of_a_fifo

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 24


@pytest.fixture
def svc():
    with MockFiles() as m:
        yield m


def uploads(svc):
    return [r for r in svc.requests if r.method in ("POST", "PUT")]


# ---- OpenAI Files ---------------------------------------------------------------------------------------------

async def test_openai_upload_fetch_stream_delete_round_trip(svc):
    store = ContentStore.openai_files("sk-test-key", base_url=svc.root + "/v1/")
    h = await store.put(PNG, display_name="pic.png")
    assert (h.id, h.kind, h.mime_type, h.byte_size, h.display_name) == ("file-1", ContentKind.Image, "image/png",
                                                                        len(PNG), "pic.png")
    (up,) = svc.requests
    assert up.path == "/v1/files"
    assert [k for k, _ in up.headers if k in ("Authorization", "Content-Type")] == ["Authorization", "Content-Type"]
    assert up.header("Authorization") == "Bearer sk-test-key"
    boundary = up.header("Content-Type").split("boundary=")[1]
    assert boundary.startswith("----DrovikBoundary") and len(boundary) == len("----DrovikBoundary") + 32
    purpose, file_part = up.parts()
    assert purpose.get_payload(decode=True) == b"user_data"
    assert (file_part.get_filename(), file_part.get_content_type()) == ("pic.png", "image/png")
    assert up.body.endswith(PNG + b"\r\n--" + boundary.encode() + b"--\r\n")

    assert await store.resolve(h) == {"type": "provider_file", "provider": "openai", "id": "file-1"}
    assert await store.fetch_bytes(h) == PNG
    assert b"".join([c async for c in await store.fetch_stream(h)]) == PNG
    assert await store.metadata(h) == {"kind": "image", "mime_type": "image/png", "byte_size": len(PNG),
                                       "display_name": "pic.png"}
    await store.delete(h)
    assert svc.files == {}
    await store.delete(h)  # 404: already gone counts as deleted
    assert repr(store) == 'ContentStore(OpenAiFilesStore { base_url: "%s/v1", purpose: "user_data", .. })' % svc.root


async def test_openai_unhinted_bytes_and_status_mapping(svc):
    store = ContentStore.openai_files("k" * 20, base_url=svc.root + "/v1")
    h = await store.put(b"\x01\x02\x03")
    assert (h.display_name, h.mime_type, h.kind) == ("upload", None, ContentKind.Other)
    assert svc.requests[0].parts()[1].get_content_type() == "application/octet-stream"
    svc.fail(Forced(401, {"error": {"message": "bad key"}}), Forced(403, {"error": {"message": "forbidden"}}),
             Forced(429, {"error": "slow"}, {"Retry-After": "1.5"}))
    with pytest.raises(drovik.AuthError, match="OpenAiFilesStore: authentication failed"):
        await store.fetch_bytes(h)
    with pytest.raises(drovik.ProviderError) as e:
        await store.fetch_bytes(h)
    assert (e.value.provider, e.value.status) == ("openai", 403)
    with pytest.raises(drovik.RateLimitError) as e:
        await store.put(b"x")
    assert "retry after 1500ms" in str(e.value)


async def test_openai_refuses_urls_and_reads_local_files(svc, tmp_path):
    store = ContentStore.openai_files("k", base_url=svc.root + "/v1")
    with pytest.raises(drovik.UnsupportedError, match="URL ContentBody not supported"):
        await store.put("https://example.com/a.png")
    with pytest.raises(drovik.DrovikError, match=r"OpenAiFilesStore: failed to read '.*missing.pdf': No such file"):
        await store.put(tmp_path / "missing.pdf")
    assert svc.requests == []
    (tmp_path / "doc.pdf").write_bytes(b"%PDF-1.4 body")
    h = await store.put(tmp_path / "doc.pdf")
    assert (h.display_name, h.kind, h.mime_type) == ("doc.pdf", ContentKind.Document, "application/pdf")
    assert svc.files[h.id]["data"] == b"%PDF-1.4 body"


# ---- Anthropic Files ------------------------------------------------------------------------------------------

async def test_anthropic_handles_are_its_own_and_map_to_file_ids(svc):
    store = ContentStore.anthropic_files("ant-key", base_url=svc.root + "/v1")
    a = await store.put(b"same bytes")
    b = await store.put(b"same bytes")
    assert a.id != b.id and a.id.startswith("drovik_") and len(a.id) == 23
    assert (a.display_name, a.byte_size) == ("upload.bin", 10)  # the service's own filename and size
    up = svc.requests[0]
    assert [k for k, _ in up.headers if k in ("x-api-key", "anthropic-version", "anthropic-beta", "Content-Type")] == [
        "x-api-key", "anthropic-version", "anthropic-beta", "Content-Type"]
    assert (up.header("anthropic-version"), up.header("anthropic-beta")) == ("2023-06-01", "files-api-2025-04-14")
    assert await store.resolve(a) == {"type": "provider_file", "provider": "anthropic", "id": "file_1"}
    assert await store.resolve(b) == {"type": "provider_file", "provider": "anthropic", "id": "file_2"}
    assert await store.fetch_bytes(b) == b"same bytes"

    svc.fail(Forced(500, {"error": {"message": "boom"}}))
    with pytest.raises(drovik.ProviderError) as e:
        await store.delete(a)
    assert (e.value.provider, e.value.status) == ("anthropic_files", 500)
    assert (await store.resolve(a))["id"] == "file_1"  # still known after a failed delete
    await store.delete(a)
    with pytest.raises(drovik.DrovikError, match="internal: AnthropicFilesStore: handle '%s' not found" % a.id):
        await store.resolve(a)

    stranger = drovik.ContentHandle("drovik_0000000000000000", ContentKind.Other)
    before = len(svc.requests)
    await store.delete(stranger)  # not issued here: nothing is sent
    with pytest.raises(drovik.DrovikError, match="not found"):
        await store.fetch_bytes(stranger)
    assert len(svc.requests) == before


# ---- Gemini Files ---------------------------------------------------------------------------------------------

async def test_gemini_upload_is_multipart_related_and_delete_uses_the_file_name(svc):
    store = ContentStore.gemini_files("g-key", base_url=svc.root + "///")
    h = await store.put(b"hello")
    up = svc.requests[0]
    assert up.path == "/upload/v1beta/files?uploadType=multipart"
    assert up.header("x-goog-api-key") == "g-key"
    boundary = up.header("Content-Type").split("boundary=")[1]
    assert up.header("Content-Type").startswith("multipart/related; boundary=----drovik-gemini-")
    meta, media = up.parts()
    assert meta.get_payload(decode=True) == b'{"file":{"display_name":"upload.bin"}}\r\n'[:-2]
    assert media.get_content_type() == "application/octet-stream"
    assert up.body.endswith(b"hello\r\n--" + boundary.encode() + b"--\r\n")
    assert h.id == svc.root + "/v1beta/files/f1"
    assert (h.byte_size, h.display_name, h.mime_type) == (5, "upload.bin", "application/octet-stream")
    assert await store.resolve(h) == {"type": "provider_file", "provider": "gemini", "id": h.id}
    with pytest.raises(drovik.UnsupportedError, match="does not expose a content-download endpoint"):
        await store.fetch_bytes(h)
    with pytest.raises(drovik.UnsupportedError, match="\u2014"):
        await store.fetch_stream(h)
    await store.delete(h)
    assert svc.requests[-1].method == "DELETE" and svc.requests[-1].path == "/v1beta/files/f1"
    before = len(svc.requests)
    await store.delete(drovik.ContentHandle("not-a-file-name", ContentKind.Other))
    assert len(svc.requests) == before


@pytest.mark.parametrize("status,headers,exc,extra", [
    (403, {}, drovik.AuthError, None),
    (429, {"Retry-After": "1.5"}, drovik.RateLimitError, 1500),
    (429, {"Retry-After": "soon"}, drovik.RateLimitError, None),
    (500, {}, drovik.ProviderError, "gemini_files"),
])
async def test_gemini_status_mapping(svc, status, headers, exc, extra):
    store = ContentStore.gemini_files("g-key", base_url=svc.root)
    svc.fail(Forced(status, {"error": {"message": "no"}}, headers))
    with pytest.raises(exc) as e:
        await store.put(b"x")
    if exc is drovik.RateLimitError:
        assert ("retry after 1500ms" in str(e.value)) == (extra == 1500)
    elif exc is drovik.ProviderError:
        assert e.value.provider == extra


async def test_gemini_reply_without_uri(svc):
    store = ContentStore.gemini_files("g-key", base_url=svc.root)
    svc.fail(Forced(200, {"file": {"name": "files/x"}}), Forced(200, {}))
    with pytest.raises(drovik.DrovikError, match="missing required `file.uri` field"):
        await store.put(b"x")
    with pytest.raises(drovik.DrovikError, match="missing field `file`"):
        await store.put(b"x")


# ---- a put cancelled while its upload is on the wire ----------------------------------------------------------

async def eventually(cond):
    for _ in range(1000):
        if cond():
            return True
        await asyncio.sleep(0.01)
    return cond()


@pytest.mark.parametrize("factory", ["openai_files", "anthropic_files", "gemini_files"])
async def test_a_put_cancelled_in_flight_leaves_no_file_on_the_service(svc, factory):
    # The service has stored the upload but its reply is still on the way when the caller gives up: the file must
    # go again once that reply is in, and the cancellation itself must not wait for it.
    store = getattr(ContentStore, factory)("k", base_url=svc.root + ("" if factory == "gemini_files" else "/v1"))
    posts = lambda: sum(r.method == "POST" for r in svc.requests)
    deletes = lambda: sum(r.method == "DELETE" for r in svc.requests)
    kept = []
    for n in range(20):
        svc.hold_replies()
        sent = posts()
        task = asyncio.ensure_future(store.put(PNG, display_name="p.png"))
        if n % 2:
            assert await eventually(lambda: posts() > sent)
        else:
            for _ in range(n):
                await asyncio.sleep(0)
        task.cancel()
        try:
            kept.append(await task)
        except asyncio.CancelledError:
            pass
        if n % 2:  # the cancelled put has ended while the service still holds its reply
            assert svc.in_flight > 0
        svc.release_replies()
    for h in kept:
        await store.delete(h)
    assert await eventually(lambda: svc.in_flight == 0 and svc.files == {} and posts() == deletes()), (
        list(svc.files), posts(), deletes())
    assert posts() >= 10
    h = await store.put(b"still usable")
    # A put cancelled before its upload was seen may have it reach the service only now (the upload task was on its
    # way): what the service must come to hold is the one file of this put, every other upload deleted again.
    mine = (await store.resolve(h))["id"].rpartition("/v1beta/")[2]
    assert await eventually(lambda: svc.in_flight == 0 and list(svc.files) == [mine] and posts() == deletes() + 1), (
        list(svc.files), mine, posts(), deletes())


# ---- fal storage ----------------------------------------------------------------------------------------------

async def test_fal_two_step_upload_then_fetch(svc):
    store = ContentStore.fal_storage("fal-key", base_url=svc.root)
    h = await store.put(b"\x00\x01binary", display_name='we"ird.bin')
    init, put = svc.requests
    assert init.path == "/storage/upload/initiate" and init.header("Authorization") == "Key fal-key"
    assert init.body == b'{"file_name":"we\\"ird.bin","content_type":"application/octet-stream"}'
    assert put.method == "PUT" and put.header("Authorization") is None and put.body == b"\x00\x01binary"
    assert h.id.startswith(svc.root + "/files/") and h.byte_size == 8
    assert await store.resolve(h) == {"type": "url", "url": h.id}
    assert await store.fetch_bytes(h) == b"\x00\x01binary"
    assert b"".join([c async for c in await store.fetch_stream(h)]) == b"\x00\x01binary"
    assert "fal-key" not in repr(store) and 'api_key: "<redacted>"' in repr(store)


async def test_fal_fetches_only_what_it_issued_or_fal_hosted_https(svc):
    store = ContentStore.fal_storage("fal-key", base_url=svc.root)
    forged = [svc.root + "/files/t1/secret", "http://169.254.169.254/latest/meta-data",
              "https://fal.media.evil.example/x", "file:///etc/passwd"]
    for url in forged:
        with pytest.raises(drovik.ValidationError, match="refused"):
            await store.fetch_bytes(drovik.ContentHandle(url, ContentKind.Other))
        with pytest.raises(drovik.ValidationError, match="refused"):
            await store.fetch_stream(drovik.ContentHandle(url, ContentKind.Other))
    assert svc.requests == []
    # A URL put into this store is its own handle, so it may be read back.
    url_handle = await store.put(svc.root + "/files/none/x")
    with pytest.raises(drovik.ProviderError, match=r"fetch_bytes failed .* \(status 404\)"):
        await store.fetch_bytes(url_handle)


async def test_fal_initiate_failures(svc):
    store = ContentStore.fal_storage("fal-key", base_url=svc.root)
    svc.fail(Forced(300, "moved"), Forced(200, {"upload_url": "x"}))
    with pytest.raises(drovik.ProviderError, match=r"initiate upload failed \(status 300\): moved"):
        await store.put(b"x")
    with pytest.raises(drovik.DrovikError, match="missing field `file_url`"):
        await store.put(b"x")


# ---- what a caller's name or MIME type may not do ------------------------------------------------------------

@pytest.mark.parametrize("factory", ["openai_files", "anthropic_files"])
@pytest.mark.parametrize("name", ["a\r\nContent-Type: text/html", "a\nb", "a\0b"])
async def test_file_names_cannot_add_header_lines(svc, factory, name):
    store = getattr(ContentStore, factory)("k", base_url=svc.root + "/v1")
    with pytest.raises(drovik.ValidationError, match="file name contains a line break or NUL"):
        await store.put(b"data", display_name=name)
    assert svc.requests == []


@pytest.mark.parametrize("factory", ["openai_files", "anthropic_files", "gemini_files", "fal_storage"])
async def test_a_malformed_mime_type_is_sent_as_octet_stream(svc, factory):
    base = svc.root if factory in ("gemini_files", "fal_storage") else svc.root + "/v1"
    store = getattr(ContentStore, factory)("k", base_url=base)
    await store.put(b"data", mime_type="text/plain\r\n\r\n--x\r\nContent-Type: evil/part", display_name='q"uo\\te')
    if factory == "fal_storage":  # the initiate call names the type, the byte upload sends it as its header
        initiate, upload = svc.requests
        assert initiate.body == b'{"file_name":"q\\"uo\\\\te","content_type":"application/octet-stream"}'
        assert upload.header("Content-Type") == "application/octet-stream"
        return
    parts = svc.requests[0].parts()
    assert len(parts) == 2 if factory != "anthropic_files" else len(parts) == 1
    assert parts[-1].get_content_type() == "application/octet-stream"
    if factory != "gemini_files":
        assert parts[-1].get_filename() == 'q"uo\\te'


@pytest.mark.parametrize("size_bytes,hint,expected", [("+12", None, 12), ("-3", 40, 40), ("lots", None, 1),
                                                     ("99999999999999999999999", None, 1)])
async def test_gemini_size_text(svc, size_bytes, hint, expected):
    store = ContentStore.gemini_files("g-key", base_url=svc.root)
    svc.fail(Forced(200, {"file": {"uri": "u", "sizeBytes": size_bytes}}))
    h = await store.put(b"x", byte_size=hint)
    assert h.byte_size == expected


async def test_fal_empty_stream_uploads_zero_bytes(svc):
    from private_helpers import helpers
    store = ContentStore.fal_storage("fal-key", base_url=svc.root)
    h = await helpers().content_put_stream(store, [])
    assert h.byte_size == 0 and svc.requests[1].body == b""
    assert await store.fetch_bytes(h) == b""


async def test_a_dropped_reader_closes_a_download_the_server_holds_open():
    # The service sends one chunk and then holds the body open: once the reader has dropped the iterator
    # (with or without a pending read) the store lets go of the download instead of waiting for the server.
    import asyncio
    import socket
    import threading

    for cancel_pending_read in (False, True):
        listener = socket.create_server(("127.0.0.1", 0))
        closed = threading.Event()

        def serve():
            conn, _ = listener.accept()
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    head += conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
                conn.settimeout(30)
                try:
                    while conn.recv(100):
                        pass
                    closed.set()
                except OSError:
                    pass

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        store = ContentStore.openai_files("k", base_url="http://127.0.0.1:%d/v1" % listener.getsockname()[1])
        it = await store.fetch_stream(drovik.ContentHandle("file-1", ContentKind.Other))
        assert await it.__anext__() == b"hello"
        if cancel_pending_read:
            await cancel_a_pending_read(it)
        del it
        gc.collect()  # as in test_content_stores: the awaits above may leave the iterator in a reference cycle
        await asyncio.get_running_loop().run_in_executor(None, server.join)
        listener.close()
        assert closed.is_set()


# ---- a path with a NUL byte names no file ---------------------------------------------------------------------

class _RawPath:
    """An os.PathLike whose text holds a NUL byte: the system would read only the part before it."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


@pytest.mark.parametrize("factory", ["openai_files", "anthropic_files", "gemini_files", "fal_storage"])
async def test_a_path_with_a_nul_byte_is_never_read_or_uploaded(svc, tmp_path, factory):
    secret = tmp_path / "secret"
    secret.write_bytes(b"not for upload")
    store = getattr(ContentStore, factory)("k", base_url=svc.root + ("" if factory == "fal_storage" else "/v1"))
    with pytest.raises(drovik.DrovikError, match="unexpected NUL byte"):
        await store.put(_RawPath(f"{secret}\0.png"))
    assert svc.requests == []


async def test_the_local_store_reads_no_file_for_a_path_with_a_nul_byte(tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(b"not for reading")
    s = ContentStore.local_file(tmp_path / "store")
    h = await s.put(_RawPath(f"{secret}\0.png"), byte_size=3)
    assert h.byte_size == 3  # the size of the file before the NUL is not taken
    with pytest.raises(drovik.DrovikError, match="read failed for .*unexpected NUL byte"):
        await s.fetch_bytes(h)
    with pytest.raises(drovik.DrovikError, match="failed to open .*unexpected NUL byte"):
        await s.fetch_stream(h)
    with pytest.raises(drovik.DrovikError, match="failed to create root .*unexpected NUL byte"):
        ContentStore.local_file(_RawPath(f"{tmp_path}/made\0/elsewhere"))
    assert not (tmp_path / "made").exists()


async def test_a_named_pipe_body_is_read_off_the_run_times_workers(svc, tmp_path):
    # A LocalPath body that waits for a writer waits on the blocking pool: fal's read held a worker of the run time
    # each, cancelled or not, until nothing else of the module ran.
    import os
    fifo = tmp_path / "live.wav"
    os.mkfifo(fifo)
    store = ContentStore.fal_storage("k", base_url=svc.root)
    await cancel_reads_of_a_fifo(lambda: store.put(fifo), fifo)
    assert [r for r in svc.requests if r.method == "PUT"] == []
