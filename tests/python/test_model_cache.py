"""ModelCache against a loopback mock hub that redirects downloads to a storage server on another port."""

import asyncio
import hashlib
import http.server
import os
import pathlib
import shutil
import sys
import threading
import time

import pytest

import drovik
from mock_hub import MockHub

COMMIT = "0123456789abcdef0123456789abcdef01234567"
TOKEN = "hf_python_test_secret"


class _Server:
    def __init__(self, handler):
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers)))
                status, headers, body = handler(self.path, self.headers)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.requests = []
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def hub(tmp_path, monkeypatch):
    files = {"config.json": b'{"hidden_size": 32}', "weights/model.gguf": os.urandom(5000)}
    storage = _Server(lambda path, headers: (200, {}, files[path.split("/resolve/main/", 1)[1]]))

    def resolve(path, headers):
        name = path.split("/resolve/main/", 1)[1] if "/resolve/main/" in path else None
        if name not in files:
            return 404, {}, b"not found"
        digest = hashlib.sha256(files[name]).hexdigest()
        return 302, {"Location": storage.url + path, "X-Repo-Commit": COMMIT, "X-Linked-Etag": f'"{digest}"'}, b""

    front = _Server(resolve)
    monkeypatch.setenv("HF_ENDPOINT", front.url)
    monkeypatch.setenv("HF_TOKEN", TOKEN)
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.delenv("HF_HUB_CACHE", raising=False)
    yield files, front, storage
    front.close()
    storage.close()


async def test_download_places_file_reports_progress_and_keeps_the_token_home(hub, tmp_path):
    files, front, storage = hub
    cache = drovik.ModelCache.with_dir(tmp_path / "models")
    seen = []
    path = await cache.download("org/tiny", "weights/model.gguf", lambda d, t: seen.append((d, t)))
    assert path == str(tmp_path / "models" / "org" / "tiny" / "weights" / "model.gguf")
    assert pathlib.Path(path).read_bytes() == files["weights/model.gguf"]
    assert cache.is_cached("org/tiny", "weights/model.gguf")
    size = len(files["weights/model.gguf"])
    assert seen[0] == (0, size) and seen[-1] == (size, size)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))
    assert all(type(d) is int and t == size for d, t in seen)
    assert front.requests[0][1].get("Authorization") == f"Bearer {TOKEN}"
    assert all("Authorization" not in h for _, h in storage.requests)

    # Cached: no request, no report.
    again = []
    assert await cache.download("org/tiny", "weights/model.gguf", lambda d, t: again.append(d)) == path
    assert again == [] and len(front.requests) == 1


async def test_progress_objects_and_failing_callbacks(hub, tmp_path):
    cache = drovik.ModelCache.with_dir(str(tmp_path / "models"))

    class Recorder(drovik.ProgressCallback):
        def __init__(self):
            self.calls = []

        def on_progress(self, downloaded, total=None):
            self.calls.append((downloaded, total))

    rec = Recorder()
    await cache.download("org/tiny", "config.json", rec)
    assert rec.calls[-1] == (19, 19)

    class Silent(drovik.ProgressCallback):
        pass

    def boom(d, t):
        raise RuntimeError("progress sink broke")

    cache2 = drovik.ModelCache.with_dir(tmp_path / "other")
    assert await cache2.download("org/tiny", "config.json", Silent())
    cache3 = drovik.ModelCache.with_dir(tmp_path / "third")
    assert pathlib.Path(await cache3.download("org/tiny", "config.json", boom)).exists()


async def test_failures_raise_cache_error_without_the_token(hub, tmp_path):
    cache = drovik.ModelCache.with_dir(tmp_path / "models")
    with pytest.raises(drovik.CacheError) as info:
        await cache.download("org/tiny", "absent.bin")
    assert str(info.value).startswith("failed to download model: ")
    assert TOKEN not in str(info.value)
    assert isinstance(info.value, drovik.DrovikError)
    assert type(info.value).__name__ == "CacheException" and type(info.value).__module__ == "drovik"
    for repo, file in [("../up", "f"), ("org/tiny", "../../etc/passwd"), ("org/tiny", "/abs"), ("org/tiny", "a\\b")]:
        with pytest.raises(drovik.CacheError):
            await cache.download(repo, file)
        assert not cache.is_cached(repo, file)
    assert not (tmp_path / "etc").exists()
    # A directory in the way is not cached and cannot be placed over.
    (tmp_path / "models" / "org" / "tiny" / "config.json").mkdir(parents=True)
    assert not cache.is_cached("org/tiny", "config.json")
    with pytest.raises(drovik.CacheError, match="^IO error: "):
        await cache.download("org/tiny", "config.json")


def test_roots_arguments_and_repr(tmp_path, python_child):
    cache = drovik.ModelCache.with_dir(pathlib.Path("/tmp/m-never-made"))
    assert cache.cache_dir() == "/tmp/m-never-made" and not os.path.exists("/tmp/m-never-made")
    assert repr(cache) == 'ModelCache(cache_dir="/tmp/m-never-made")'
    assert repr(drovik.ModelCache.with_dir('/tmp/a"b')) == 'ModelCache(cache_dir="/tmp/a\\"b")'
    with pytest.raises(TypeError):
        drovik.ModelCache.with_dir(b"/tmp/m")
    with pytest.raises(TypeError, match="repo"):
        cache.is_cached(1, "f")
    with pytest.raises(TypeError, match="file"):
        cache.download("r", None)
    with pytest.raises(TypeError):
        drovik.ModelCache(1)
    with pytest.raises(TypeError, match="downloaded"):
        drovik.ProgressCallback().on_progress("x")
    with pytest.raises(OverflowError):
        drovik.ProgressCallback().on_progress(1, -1)
    (tmp_path / "o" / "m").mkdir(parents=True)
    (tmp_path / "o" / "m" / "empty").write_bytes(b"")
    assert drovik.ModelCache.with_dir(tmp_path).is_cached("o/m", "empty")
    # The default root: DROVIK_CACHE_DIR/models; an empty value counts as unset.
    code = "import drovik; print(drovik.ModelCache().cache_dir())"
    assert python_child(code, {"DROVIK_CACHE_DIR": "/data/m"}).stdout.strip() == "/data/m/models"
    out = python_child(code, {"DROVIK_CACHE_DIR": "", "XDG_CACHE_HOME": "/x"}).stdout.strip()
    assert out == "/x/drovik/models"


def test_download_needs_a_running_loop(tmp_path):
    with pytest.raises(RuntimeError):
        drovik.ModelCache.with_dir(tmp_path).download("org/tiny", "config.json")


async def test_the_event_loop_runs_while_a_download_waits(tmp_path, monkeypatch):
    release = threading.Event()

    def slow(path, headers):
        release.wait(10)
        return 200, {"ETag": '"plain-etag"', "X-Repo-Commit": COMMIT}, b"late bytes"

    server = _Server(slow)
    monkeypatch.setenv("HF_ENDPOINT", server.url)
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    try:
        task = asyncio.ensure_future(drovik.ModelCache.with_dir(tmp_path / "m").download("org/slow", "f.bin"))
        ticks = 0
        for _ in range(1000):
            if server.requests:
                break
            await asyncio.sleep(0.01)
            ticks += 1
        for _ in range(5):  # the loop keeps running while the request is in flight
            await asyncio.sleep(0)
            ticks += 1
        assert not task.done()
        release.set()
        assert pathlib.Path(await task).read_bytes() == b"late bytes"
        assert ticks >= 5
    finally:
        release.set()
        server.close()


async def test_no_progress_report_reaches_python_after_the_download_was_cancelled(hub, tmp_path):
    files, _, _ = hub
    files["big.bin"] = os.urandom(1 << 23)
    loop = asyncio.get_running_loop()
    for round_ in range(30):
        late = []
        state = {"task": None, "cancelled": False}

        def progress(downloaded, total):
            if state["cancelled"]:
                late.append(downloaded)
            elif downloaded:
                loop.call_soon_threadsafe(state["task"].cancel)

        cache = drovik.ModelCache.with_dir(tmp_path / f"c{round_}")
        state["task"] = asyncio.ensure_future(cache.download("org/tiny", "big.bin", progress))
        with pytest.raises(asyncio.CancelledError):
            await state["task"]
        state["cancelled"] = True
        # A download of the same file waits until the cancelled one has let go of it.
        path = await cache.download("org/tiny", "big.bin")
        assert pathlib.Path(path).read_bytes() == files["big.bin"]
        assert late == []


class _ChunkedHub(http.server.BaseHTTPRequestHandler):
    """Serves BODY for any path in small pieces, with a plain (not SHA-256) ETag, so that nothing but the client's
    own care keeps two writers of one blob apart; ranges are honoured."""

    protocol_version = "HTTP/1.1"
    BODY = os.urandom(1_500_000)

    def do_GET(self):
        start = int(self.headers["Range"].split("=")[1].split("-")[0]) if self.headers.get("Range") else 0
        self.send_response(206 if start else 200)
        self.send_header("ETag", '"plain-etag-shared"')
        self.send_header("X-Repo-Commit", COMMIT)
        self.send_header("X-Linked-Size", str(len(self.BODY)))
        self.send_header("Content-Length", str(len(self.BODY) - start))
        self.end_headers()
        try:
            for i in range(start, len(self.BODY), 32768):
                self.wfile.write(self.BODY[i:i + 32768])
                self.wfile.flush()
        except OSError:  # a client that found the blob finished meanwhile hangs up
            pass

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("writers", ["cache roots", "processes"])
async def test_downloads_sharing_one_hub_cache_write_its_blob_one_at_a_time(tmp_path, monkeypatch, writers):
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _ChunkedHub)
    httpd.handle_error = lambda *a: None
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("HF_ENDPOINT", f"http://127.0.0.1:{httpd.server_address[1]}")
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.delenv("HF_HUB_CACHE", raising=False)
    monkeypatch.delenv("HF_TOKEN", raising=False)
    roots = [tmp_path / f"root{i}" for i in range(3)]
    try:
        if writers == "cache roots":
            paths = await asyncio.gather(*(drovik.ModelCache.with_dir(r).download("org/shared", "w.bin") for r in roots))
        else:
            # Each child says when it is ready and starts its download on the parent's word, so that they overlap.
            code = ("import asyncio, sys, drovik\n"
                    "async def main():\n"
                    "    print(await drovik.ModelCache.with_dir(sys.argv[1]).download('org/shared', 'w.bin'))\n"
                    "print('ready', flush=True)\n"
                    "sys.stdin.readline()\n"
                    "asyncio.run(main())\n")
            children = [await asyncio.create_subprocess_exec(sys.executable, "-c", code, str(r),
                                                             stdin=asyncio.subprocess.PIPE,
                                                             stdout=asyncio.subprocess.PIPE)
                        for r in roots]
            for c in children:
                assert await c.stdout.readline() == b"ready\n"
            for c in children:
                c.stdin.write(b"go\n")
            outs = [await c.communicate() for c in children]
            assert [c.returncode for c in children] == [0, 0, 0]
            paths = [out.decode().strip() for out, _ in outs]
        for p in paths:
            assert pathlib.Path(p).read_bytes() == _ChunkedHub.BODY
        blobs = tmp_path / "hf" / "hub" / "models--org--shared" / "blobs"
        assert not list(blobs.glob("*.incomplete"))
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()


async def test_a_download_right_after_a_cancelled_one_places_a_whole_copy(tmp_path, monkeypatch):
    # A cache root on another file system than the hub cache gets a copy of the file, not a link. The copy of a
    # download cancelled while it copies runs on; the download waiting behind it must place a whole copy of its own.
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or shm.stat().st_dev == tmp_path.stat().st_dev:
        pytest.skip("needs a second file system at /dev/shm")
    body = os.urandom(64 << 20)
    server = _Server(lambda path, headers: (200, {"ETag": '"plain-etag-big"', "X-Repo-Commit": COMMIT}, body))
    monkeypatch.setenv("HF_ENDPOINT", server.url)
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.delenv("HF_HUB_CACHE", raising=False)
    monkeypatch.delenv("HF_TOKEN", raising=False)
    root = shm / f"drovik-test-{os.getpid()}"
    loop = asyncio.get_running_loop()
    try:
        for _ in range(3):
            shutil.rmtree(root, ignore_errors=True)
            cache = drovik.ModelCache.with_dir(root)
            first = asyncio.ensure_future(cache.download("org/big", "w.bin"))
            waiting = asyncio.ensure_future(cache.download("org/big", "w.bin"))

            def cancel_once_copying():  # the first download is cancelled once its copy has begun
                for _ in range(20000):
                    if list((root / "org" / "big").glob("w.bin.*")) or first.done():
                        break
                    time.sleep(0.0005)
                loop.call_soon_threadsafe(first.cancel)

            watcher = threading.Thread(target=cancel_once_copying)
            watcher.start()
            try:
                await first
            except asyncio.CancelledError:
                pass
            watcher.join()
            assert pathlib.Path(await waiting).read_bytes() == body
    finally:
        shutil.rmtree(root, ignore_errors=True)
        server.close()


async def test_downloads_of_one_file_in_flight_together_ask_the_hub_once(tmp_path, monkeypatch):
    # Downloads of one file into several cache roots over one hub cache: while the first is held up at the hub,
    # the others (one of them given up while it waits) wait for it and take its file instead of opening transfers
    # of their own. One started after they are done asks the hub again.
    hub = MockHub("org/shared")
    body = os.urandom(300_000)
    hub.files["w.bin"] = body
    hub.install(monkeypatch, tmp_path / "hf")
    try:
        for attempt in range(3):
            hub.requests.clear()
            gate = hub.gates["w.bin"] = threading.Event()
            roots = [tmp_path / f"r{attempt}-{i}" for i in range(4)]
            tasks = [asyncio.ensure_future(drovik.ModelCache.with_dir(roots[0]).download("org/shared", "w.bin"))]
            while not hub.requests:  # the first is in flight, held at the hub
                await asyncio.sleep(0.005)
            tasks += [asyncio.ensure_future(drovik.ModelCache.with_dir(r).download("org/shared", "w.bin"))
                      for r in roots[1:]]
            # A download counts as asked for before it makes its destination's directory.
            while not all((r / "org" / "shared").is_dir() for r in roots):
                await asyncio.sleep(0.005)
            tasks[2].cancel()
            gate.set()
            done = await asyncio.gather(*tasks, return_exceptions=True)
            assert isinstance(done[2], asyncio.CancelledError)
            for path in done[:2] + done[3:]:
                assert pathlib.Path(path).read_bytes() == body
            assert len(hub.requests) == 1
            del hub.gates["w.bin"]
            later = await drovik.ModelCache.with_dir(tmp_path / f"later{attempt}").download("org/shared", "w.bin")
            assert pathlib.Path(later).read_bytes() == body
            assert len(hub.requests) == 2
    finally:
        hub.close()
