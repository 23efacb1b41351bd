"""The Valkey memory backend against a real redis-server, and the Upstash backend against a loopback mock of its
REST command format."""
import asyncio
import contextlib
import json
import random
import shutil
import socket
import subprocess
import threading

import pytest

import drovik
from drovik import EmbeddingModel, JsonlBackend, Memory, UpstashBackend, ValkeyBackend
from test_checkpoint_store import Resp, complete_resp_commands, free_port, resp, valkey  # noqa: F401 (fixtures)
from mock_upstash import UpstashMock
from redis_server import redis_server
from test_memory import DOCS, Letters, fill


# ---- Valkey ------------------------------------------------------------------------------------------------


def members(resp, key):
    return sorted(m.decode() for m in resp("SMEMBERS", key))


async def test_valkey_key_layout_and_operations(valkey, resp):
    memory = Memory(Letters(), ValkeyBackend(f"redis://127.0.0.1:{valkey}/?timeout=5&connect_timeout=10"))
    await fill(memory)
    assert members(resp, "drovik:memory:ids") == ["de", "fr", "news"]
    stored = json.loads(resp("GET", "drovik:memory:entry:fr"))
    assert list(stored) == ["id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"]
    for band in stored["bands"]:
        assert "fr" in members(resp, "drovik:memory:bands:" + band)
    hits = await memory.search("Paris is the capital of France", limit=1)
    assert hits[0].id == "fr" and hits[0].score == 1.0
    assert await memory.count() == 3
    assert (await memory.get("de"))["text"] == "Berlin is the capital of Germany"
    assert await memory.get("nope") is None
    # A replacement leaves the id in no band set of the old version.
    await memory.add("fr", "zzzz qqqq completely different", None)
    new = json.loads(resp("GET", "drovik:memory:entry:fr"))
    for band in set(stored["bands"]) - set(new["bands"]):
        assert "fr" not in members(resp, "drovik:memory:bands:" + band)
    assert await memory.delete("fr") is True
    assert await memory.delete("fr") is False
    for band in new["bands"]:
        assert "fr" not in members(resp, "drovik:memory:bands:" + band)
    assert resp("EXISTS", "drovik:memory:entry:fr") == 0
    # Ids and bands are arguments, never commands: an id with protocol characters is stored verbatim.
    odd = "x\r\n*1\r\n$8\r\nFLUSHALL\r\n"
    assert await memory.add(odd, "odd id") == odd
    assert (await memory.get(odd))["id"] == odd
    assert await memory.count() == 3



async def churn_one_id(memory):
    """Four writers put and now and then delete the entry "same", each cycling through the texts in its own order."""
    texts = ["alpha alpha", "beta gamma", "delta epsilon", "zeta eta theta"]

    async def churn(i):
        for k in range(6):
            await memory.add("same", texts[(i + k) % len(texts)])
            if k % 3 == 2:
                await memory.delete("same")

    await asyncio.gather(*(churn(i) for i in range(4)))

async def test_valkey_concurrent_puts_and_deletes_leave_no_stale_band(valkey, resp):
    memory = Memory(Letters(), ValkeyBackend(f"redis://127.0.0.1:{valkey}/?timeout=5&connect_timeout=10", prefix="app:"))
    await churn_one_id(memory)
    entry = resp("GET", "app:entry:same")
    bands = set(json.loads(entry)["bands"]) if entry else set()
    for key in resp("KEYS", "app:bands:*"):
        band = key.decode()[len("app:bands:"):]
        assert ("same" in members(resp, key.decode())) == (band in bands), band
    assert resp("EXISTS", "drovik:memory:ids") == 0


async def test_valkey_errors(valkey, resp):
    for url, text in (("x", "Redis URL did not parse"), ("not a url", "Redis URL did not parse"),
                      ("ftp://host", "URL provided is not a redis URL"), ("redis://:6379", "Missing hostname"),
                      ("redis://host/db", "Invalid database number"), ("unix://", "Missing path")):
        with pytest.raises(RuntimeError) as caught:
            ValkeyBackend(url)
        assert str(caught.value) == f"LLM error: {text} - InvalidClientConfig", url
    dead = Memory.local(ValkeyBackend(f"redis://127.0.0.1:{free_port()}"))
    with pytest.raises(drovik.MemoryError, match="^backend error: Valkey connection error: "):
        await dead.count()
    memory = Memory.local(ValkeyBackend(f"redis://127.0.0.1:{valkey}/?timeout=5&connect_timeout=10"))
    resp("SET", "drovik:memory:entry:bad", "not json")
    resp("SADD", "drovik:memory:ids", "bad")
    with pytest.raises(drovik.MemoryError, match="^serialization error: "):
        await memory.get("bad")
    with pytest.raises(drovik.MemoryError, match="^serialization error: "):
        await memory.search_local("x")
    assert repr(ValkeyBackend("redis://:secret@127.0.0.1:1")) == "ValkeyBackend(...)"


@pytest.mark.parametrize("name, text", [
    ("x" * 200, "File name too long"),  # longer than a socket address holds
    ("a%00b", "file name contained an unexpected NUL byte"),  # the system would connect to the socket at "a"
    ("missing.sock", "No such file or directory"),
], ids=["path-too-long", "nul-byte", "no-socket"])
async def test_a_unix_socket_out_of_reach_fails_as_a_connection_error_of_each_valkey_store(tmp_path, name, text):
    url = f"unix://{tmp_path / name}"
    with pytest.raises(drovik.MemoryError, match=f"^backend error: Valkey connection error: {text}$"):
        await Memory.local(ValkeyBackend(url)).count()
    with pytest.raises(drovik.PersistError, match=f"^redis error: {text}$"):
        await drovik.ValkeyCheckpointStore.connect(url)


class SplittingProxy:
    """Forwards loopback connections to the server, handing the server's replies on in pieces of one to seven
    bytes, each sent by itself, so that a reply reaches the client over many reads."""

    def __init__(self, port):
        self.port, self.rng = port, random.Random(7)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"redis://127.0.0.1:{self.listener.getsockname()[1]}/?timeout=30"
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for src, dst, split in ((client, server, False), (server, client, True)):
                t = threading.Thread(target=self._pump, args=(src, dst, split), daemon=True)
                t.start()
                self.threads.append(t)

    def _pump(self, src, dst, split):
        try:
            while data := src.recv(65536):
                while split and data:
                    n = self.rng.randint(1, 7)
                    dst.sendall(data[:n])
                    data = data[n:]
                if not split:
                    dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.listener.close()


async def test_valkey_replies_that_arrive_in_many_pieces_read_whole(valkey, resp):
    proxy = SplittingProxy(valkey)
    try:
        memory = Memory(Letters(), ValkeyBackend(proxy.url))
        await fill(memory)
        for i in range(30):  # entries of many sizes, so that pieces end anywhere in the replies
            await memory.add(f"n{i}", "word " * (i * 37) + "\r\n$3\r\n*1\r\n:" * (i % 3), {"i": i, "s": "\r\n" * i})
        direct = Memory(Letters(), ValkeyBackend(f"redis://127.0.0.1:{valkey}/?timeout=30"))
        for query in ("Paris is the capital of France", "word word"):
            assert [(h.id, h.text, h.metadata, h.score) for h in await memory.search_local(query, 40)] == \
                [(h.id, h.text, h.metadata, h.score) for h in await direct.search_local(query, 40)]
            assert [h.id for h in await memory.search(query, 40)] == [h.id for h in await direct.search(query, 40)]
        assert await memory.get("n29") == await direct.get("n29") and await memory.get("none") is None
        assert await memory.count() == 33
        assert await memory.delete("n7") is True and await memory.delete("n7") is False
        assert await direct.count() == 32
    finally:
        proxy.close()


def nested(levels):
    value = "leaf"
    for _ in range(levels):
        value = {"k": value}
    return value


@pytest.mark.parametrize("store", ["jsonl", "valkey", "upstash"])
async def test_metadata_too_deep_to_read_back_is_refused_by_the_store_that_writes_it(request, tmp_path, store):
    # Kept, it would be lost at the next open of the file, and would fail every later list of the server's store.
    if store == "jsonl":
        path = str(tmp_path / "mem.jsonl")
        backend, reopen = await JsonlBackend.create(path), lambda: JsonlBackend.create(path)
    elif store == "valkey":
        request.getfixturevalue("resp")
        backend = ValkeyBackend(f"redis://127.0.0.1:{request.getfixturevalue('valkey')}/?timeout=5")
        reopen = None
    else:
        mock = request.getfixturevalue("upstash")
        backend, reopen = UpstashBackend(mock.url, "tok"), None
    memory = Memory.local(backend)
    await memory.add("ok", "deepest that reads back", nested(126))
    with pytest.raises(drovik.MemoryError, match="^serialization error: recursion limit exceeded: metadata nests "
                                                 "deeper than the 126 levels a stored entry reads back$"):
        await memory.add("deep", "one level more", nested(127))
    if reopen:
        memory = Memory.local(await reopen())
    assert [h.id for h in await memory.search_local("deepest that reads back", 5)] == ["ok"]
    assert (await memory.get("ok"))["metadata"] == nested(126) and await memory.get("deep") is None
    assert await memory.count() == 1


# ---- Upstash -----------------------------------------------------------------------------------------------


@pytest.fixture
def upstash():
    mock = UpstashMock()
    yield mock
    mock.close()


async def test_upstash_round_trip(upstash):
    memory = Memory(Letters(), UpstashBackend(upstash.url + "//", "tok"))
    await fill(memory)
    assert {p for p, _, _ in upstash.requests} == {"/"}
    # A put reads the entry, then writes it with one script.
    assert [b[0] for _, _, b in upstash.requests[:2]] == ["GET", "EVAL"]
    assert {a for _, a, _ in upstash.requests} == {"Bearer tok"}
    assert sorted(upstash.sets["drovik:memory:ids"]) == ["de", "fr", "news"]
    hits = await memory.search("Paris is the capital of France", limit=1)
    assert hits[0].id == "fr" and hits[0].score == 1.0
    assert await memory.count() == 3
    old = json.loads(upstash.strings["drovik:memory:entry:fr"])["bands"]
    await memory.add("fr", "zzzz qqqq completely different")
    new = json.loads(upstash.strings["drovik:memory:entry:fr"])["bands"]
    for band in set(old) - set(new):
        assert "fr" not in upstash.sets["drovik:memory:bands:" + band]
    assert await memory.delete("fr") is True
    assert await memory.delete("fr") is False
    assert len((await memory.search_local("x", limit=10))) == 2


def stale_memberships(mock, prefix, id_):
    """Where the id's set memberships disagree with its stored entry: band keys and the id set."""
    text = mock.strings.get(prefix + "entry:" + id_)
    bands = set(json.loads(text)["bands"]) if text else set()
    wrong = {k for k, members in mock.sets.items()
             if k.startswith(prefix + "bands:") and (id_ in members) != (k[len(prefix + "bands:"):] in bands)}
    wrong |= {b for b in bands if id_ not in mock.sets.get(prefix + "bands:" + b, ())}
    if (id_ in mock.sets.get(prefix + "ids", ())) != (text is not None):
        wrong.add(prefix + "ids")
    return wrong


@pytest.mark.parametrize("second", ["put", "delete"])
async def test_upstash_concurrent_writers_of_one_id_leave_no_stale_band(upstash, second):
    memory = Memory(Letters(), UpstashBackend(upstash.url, "tok"))
    texts = ["alpha alpha", "beta gamma", "zeta eta theta"]
    for i, text in enumerate(texts):
        await memory.add(f"probe{i}", text)
    probes = [set(json.loads(upstash.strings[f"drovik:memory:entry:probe{i}"])["bands"]) for i in range(3)]
    assert not (probes[0] & probes[1] or probes[1] & probes[2] or probes[0] & probes[2])
    await memory.add("same", texts[0])
    # Both writers read the first version before either of them writes.
    upstash.hold_gets(2)
    other = memory.add("same", texts[2]) if second == "put" else memory.delete("same")
    await asyncio.gather(memory.add("same", texts[1]), other)
    assert stale_memberships(upstash, "drovik:memory:", "same") == set()


async def test_upstash_concurrent_churn_of_one_id(upstash):
    memory = Memory(Letters(), UpstashBackend(upstash.url, "tok"))
    await churn_one_id(memory)
    assert stale_memberships(upstash, "drovik:memory:", "same") == set()


async def test_upstash_errors_and_credentials(upstash):
    memory = Memory.local(UpstashBackend(upstash.url, "tok", prefix=""))
    upstash.fail_next = (401, "no such token")
    with pytest.raises(drovik.MemoryError, match="^backend error: Upstash 401 error: no such token$"):
        await memory.count()
    upstash.fail_next = (200, '{"result":null,"error":"boom"}')
    with pytest.raises(drovik.MemoryError, match="^backend error: Upstash command error: boom$"):
        await memory.get("a")
    upstash.fail_next = (200, '{"error":"ERR Error running script"}', "EVAL")
    with pytest.raises(drovik.MemoryError, match="^backend error: Upstash command error: ERR Error running script$"):
        await memory.add("a", "t")
    assert await memory.get("a") is None
    upstash.fail_next = (200, '{"result":5}')
    with pytest.raises(drovik.MemoryError, match="^backend error: Upstash: expected string\\|null, got 5$"):
        await memory.get("a")
    upstash.fail_next = (200, '{"result":-1}')
    with pytest.raises(drovik.MemoryError, match="^backend error: Upstash: number -1 is not a valid u64$"):
        await memory.count()
    upstash.fail_next = (200, '{"result":1} x')
    with pytest.raises(drovik.MemoryError, match="^serialization error: "):
        await memory.count()
    # A refusal or a command error that quotes the request's token shows it masked.
    quoted = Memory.local(UpstashBackend(upstash.url, "tok-quoted-by-the-server"))
    for reply, shown in [((401, "bad token tok-quoted-by-the-server"), "Upstash 401 error: bad token "),
                         ((200, '{"error":"ERR auth tok-quoted-by-the-server"}'), "Upstash command error: ERR auth ")]:
        upstash.fail_next = reply
        with pytest.raises(drovik.MemoryError) as err:
            await quoted.count()
        assert str(err.value).startswith("backend error: " + shown), str(err.value)
        assert "tok-quoted-by-the-server" not in str(err.value)
    # Bearer tokens never go in clear text to another host.
    for url in ("http://upstash.example.com", "http://10.0.0.1:80", "ftp://127.0.0.1"):
        with pytest.raises(ValueError, match="https"):
            UpstashBackend(url, "tok")
    UpstashBackend("https://upstash.example.com", "tok")
    UpstashBackend("http://localhost:1", "tok")
    assert repr(UpstashBackend("https://x.example", "secret-token")) == "UpstashBackend(...)"


@pytest.fixture(scope="module")
def valkey_tls(tmp_path_factory):
    server, openssl = shutil.which("redis-server"), shutil.which("openssl")
    if server is None or openssl is None:
        pytest.skip("redis-server or openssl is not installed")
    d = tmp_path_factory.mktemp("tls")

    def sh(*args):
        subprocess.run(args, cwd=d, check=True, capture_output=True)

    sh(openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "1",
       "-subj", "/CN=memory-test-ca")
    sh(openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
       "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    sh(openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
       "server.crt", "-days", "1", "-extfile", "ext.cnf")
    with redis_server("--tls-cert-file", str(d / "server.crt"), "--tls-key-file", str(d / "server.key"),
                      "--tls-ca-cert-file", str(d / "ca.crt"), "--tls-auth-clients", "no", tls=True) as port:
        yield port, d / "ca.crt"


async def test_valkey_over_tls(valkey_tls, monkeypatch):
    port, ca = valkey_tls
    monkeypatch.setenv("SSL_CERT_FILE", str(ca))
    memory = Memory(Letters(), ValkeyBackend(f"rediss://localhost:{port}/?timeout=5&connect_timeout=10"))
    await fill(memory)
    assert await memory.count() == 3
    assert (await memory.search("Paris is the capital of France", limit=1))[0].id == "fr"
    # The server's name must match the certificate.
    wrong = Memory.local(ValkeyBackend(f"rediss://127.0.0.1:{port}/?timeout=5&connect_timeout=10"))
    with pytest.raises(drovik.MemoryError, match="^backend error: Valkey connection error: "):
        await wrong.count()


# ---- a reply lost after the command went out ----------------------------------------------------------------


class LosingProxy:
    """Forwards the commands of loopback connections to the server one at a time, with the server's replies. Once
    `lose` is set, the next transaction (MULTI to EXEC) is carried out by the server, but its replies are dropped and
    the client's connection is closed, as when a connection fails after a write went out. `lose` set to a pair of
    command names drops the replies from the first such command to the second instead."""

    def __init__(self, port):
        self.port, self.lose, self.span = port, False, (b"MULTI", b"EXEC")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"redis://127.0.0.1:{self.listener.getsockname()[1]}/?timeout=30"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _raw_reply(self, server):
        line = server._line()
        out, n = line + b"\r\n", int(line[1:]) if line[:1] in (b"$", b"*") else -1
        if line[:1] == b"$" and n >= 0:
            while len(server.buf) < n + 2:
                server.buf += server.sock.recv(65536)
            out, server.buf = out + server.buf[:n + 2], server.buf[n + 2:]
        for _ in range(n if line[:1] == b"*" else 0):
            out += self._raw_reply(server)
        return out

    def _serve(self, client):
        server, buf, losing = Resp(self.port), b"", False
        with client, contextlib.closing(server.sock), contextlib.suppress(OSError):
            while data := client.recv(65536):
                commands, buf = complete_resp_commands(buf + data)
                for args in commands:
                    server.sock.sendall(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
                    reply, name = self._raw_reply(server), args[0].upper()
                    if self.lose:
                        span = self.lose if isinstance(self.lose, tuple) else self.span
                        if name == span[0]:
                            self.lose, losing, last = False, True, span[1]
                    if not losing:
                        client.sendall(reply)
                    elif name == last:
                        client.shutdown(socket.SHUT_RDWR)
                        return

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("server, op, failure", [
    ("valkey", "delete", r"^backend error: Valkey delete error: .*\(the EXEC was sent: the server may have carried it out\)$"),
    ("valkey", "put", r"^backend error: Valkey put error: .*\(the EXEC was sent: the server may have carried it out\)$"),
    ("upstash", "delete", "^backend error: Upstash HTTP error: "),
    ("upstash", "put", None),  # a put that runs twice stores the same entry: the transport may send it again
])
async def test_a_write_whose_reply_is_lost_is_not_reported_as_done_or_as_not_needed(server, op, failure, request):
    if server == "valkey":
        request.getfixturevalue("resp")  # a clean server
        proxy = LosingProxy(request.getfixturevalue("valkey"))
        request.addfinalizer(proxy.close)
        memory, arm = Memory.local(ValkeyBackend(proxy.url)), lambda: setattr(proxy, "lose", True)
    else:
        mock = request.getfixturevalue("upstash")
        memory, arm = Memory.local(UpstashBackend(mock.url, "tok")), lambda: setattr(mock, "drop_next", "EVAL")
    for trial in range(3):
        await memory.add("a", "first text")
        assert await memory.count() == 1  # over Upstash, the write goes on a connection kept from this request
        arm()
        # The server did the write, but the caller cannot know: a delete must not answer that there was nothing to
        # delete, and a failed put must say that it may have been carried out.
        call = memory.delete("a") if op == "delete" else memory.add("a", f"text {trial}")
        if failure is None:
            await call
        else:
            with pytest.raises(drovik.MemoryError, match=failure):
                await call
        if op == "delete":
            assert await memory.get("a") is None and await memory.delete("a") is False
        else:
            assert (await memory.get("a"))["text"] == f"text {trial}"
    if server == "upstash" and op == "delete":  # no delete was sent twice
        assert sum(b[0] == "EVAL" for _, _, b in mock.requests) == 6


@pytest.mark.parametrize("server, stored, lost, answer", [
    ("valkey", True, "delete", True),   # the transaction ran, its reply was lost: the retry finds nothing left
    ("upstash", True, "delete", True),
    ("valkey", False, "read", False),   # the first attempt failed before anything was deleted
    ("upstash", False, "read", False),
    ("valkey", True, "read", True),     # the retry does the delete itself
    ("upstash", True, "read", True),
])
async def test_a_retried_delete_answers_whether_this_call_deleted_the_entry(server, stored, lost, answer, request):
    if server == "valkey":
        request.getfixturevalue("resp")  # a clean server
        proxy = LosingProxy(request.getfixturevalue("valkey"))
        request.addfinalizer(proxy.close)
        backend = ValkeyBackend(proxy.url)
        arm = lambda: setattr(proxy, "lose", True if lost == "delete" else (b"WATCH", b"GET"))  # noqa: E731
    else:
        mock = request.getfixturevalue("upstash")
        backend = UpstashBackend(mock.url, "tok")
        arm = lambda: setattr(mock, "drop_next", "EVAL") if lost == "delete" else setattr(  # noqa: E731
            mock, "fail_next", (503, "busy", "GET"))
    inner = Memory.local(backend)
    retried = Memory.local(drovik.RetryMemoryBackend(backend, drovik.RetryConfig(max_retries=2, initial_delay_ms=0)))
    # Wrapped twice, the outer retry meets the inner one's answer, and an inner failure that may have deleted.
    twice = Memory.local(drovik.RetryMemoryBackend(
        drovik.RetryMemoryBackend(backend, drovik.RetryConfig(max_retries=0)),
        drovik.RetryConfig(max_retries=1, initial_delay_ms=0)))
    for memory in (retried, twice, retried):
        if stored:
            await inner.add("a", "first text")
            assert await inner.count() == 1  # over Upstash, the delete goes on a connection kept from this request
        arm()
        assert await memory.delete("a") is answer
        assert await inner.get("a") is None and await inner.count() == 0
        assert await memory.delete("a") is False
