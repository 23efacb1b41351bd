"""The memory store from Python: Memory over the built-in backends, the record classes and the similarity
functions."""
import asyncio
import contextlib
import json
import os
import pathlib
import re
import stat

import pytest

import drovik
from drovik import (EmbeddingModel, InMemoryBackend, JsonlBackend, Memory, MemoryResult, ProviderOptions,
                    RetryConfig, RetryMemoryBackend, StoredEntry)
from mock_openai import MockOpenAI, Reply, embedding_body

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NO_EMBEDDER = "no embedding model configured \u2014 use Memory::new() instead of Memory::local()"


def letter_vector(text, dims=64):
    v = [0.01] * dims
    for b in text.encode():
        v[b % dims] += 1.0
    return v


class Letters(EmbeddingModel):
    """A Python-coded embedding model: byte counts spread over 64 components."""

    def __init__(self):
        super().__init__(model_id="letters", dimensions=64)
        self.calls = []

    async def embed(self, texts):
        self.calls.append(list(texts))
        return {"embeddings": [letter_vector(t) for t in texts], "model": "letters", "metadata": {}}


DOCS = [
    ("fr", "Paris is the capital of France", {"category": "geo", "lang": "en"}),
    ("de", "Berlin is the capital of Germany", {"category": "geo"}),
    ("news", "Stocks fell sharply on Monday", {"category": "news"}),
]


async def fill(memory):
    for id_, text, meta in DOCS:
        assert await memory.add(id_, text, meta) == id_


@pytest.fixture(params=["memory", "jsonl", "retry"])
async def backend(request, tmp_path):
    if request.param == "memory":
        return InMemoryBackend()
    if request.param == "jsonl":
        return await JsonlBackend.create(str(tmp_path / "mem.jsonl"))
    return RetryMemoryBackend(InMemoryBackend(), RetryConfig(max_retries=1, initial_delay_ms=0))


async def test_search_with_a_python_model(backend):
    model = Letters()
    memory = Memory(model, backend)
    await fill(memory)
    hits = await memory.search("Paris is the capital of France", limit=2)
    assert 1 <= len(hits) <= 2 and all(type(h) is MemoryResult for h in hits)
    assert hits[0].id == "fr" and hits[0].score == 1.0
    assert hits[0].metadata == {"category": "geo", "lang": "en"}
    # No shared band: every entry is scored, best first.
    wide = await memory.search("zzzz", limit=10)
    assert len(wide) == 3
    assert [h.score for h in wide] == sorted((h.score for h in wide), reverse=True)
    filtered = await memory.search("Paris is the capital of France", metadata_filter={"category": "news"})
    assert all(h.metadata["category"] == "news" for h in filtered)
    assert await memory.search("x", limit=0) == []
    assert await memory.count() == 3
    assert await memory.get("de") == {"id": "de", "text": "Berlin is the capital of Germany",
                                      "metadata": {"category": "geo"}}
    assert await memory.get("missing") is None
    assert await memory.delete("de") is True
    assert await memory.delete("de") is False
    assert await memory.count() == 2
    # One embedding call per add, one per search (limit 0 asks nothing).
    assert len(model.calls) == 3 + 3


@pytest.mark.parametrize("metadata, metadata_filter, kept", [
    ({"category": "news", "lang": "en"}, {"category": "news"}, True),
    (None, {"category": "news"}, False),
    (None, {}, False),
    ({"a": {"b": 1, "c": 2}}, {"a": {"b": 1}}, True),
    ({"n": 1.0}, {"n": 1}, False),
    # Inside arrays values are compared whole, and an integer never equals a float either.
    ({"tags": ["x", "y"]}, {"tags": ["x"]}, False),
    ({"tags": [1.0]}, {"tags": [1]}, False),
    ({"tags": [1]}, {"tags": [1.0]}, False),
    ({"tags": [1, [2]]}, {"tags": [1, [2]]}, True),
    ({"tags": [1, [2.0]]}, {"tags": [1, [2]]}, False),
    ({"tags": [{"n": 1}]}, {"tags": [{"n": 1.0}]}, False),
    ({"tags": [{"n": 1, "m": 2}]}, {"tags": [{"n": 1}]}, False),
    ({"tags": [{"n": 1.5}]}, {"tags": [{"n": 1.5}]}, True),
    # A negative integer is not the unsigned one of the same bits.
    ({"n": -1}, {"n": 2**64 - 1}, False),
    ({"n": [2**63]}, {"n": [-2**63]}, False),
    (-2, 2**64 - 2, False),
    ({"n": 2**64 - 1}, {"n": 2**64 - 1}, True),
])
async def test_metadata_filter(metadata, metadata_filter, kept):
    memory = Memory(Letters(), InMemoryBackend())
    await memory.add("e", "an entry", metadata)
    for search in (memory.search, memory.search_local):
        hits = await search("an entry", metadata_filter=metadata_filter)
        assert [h.id for h in hits] == (["e"] if kept else [])


async def test_in_memory_ranking_matches_ranking_through_a_wrapper(placement):
    # The in-memory backend ranks where it keeps the entries; through the retrying wrapper, Memory ranks what
    # the band lookup and the list hand over. Same hits, scores and order, whether the in-memory Memory works
    # on the loop's thread or on the run time's workers (the wrapped one always does the latter).
    backend = InMemoryBackend()
    direct = Memory(Letters(), backend)
    wrapped = Memory(Letters(), RetryMemoryBackend(backend, RetryConfig(max_retries=0)))
    await fill(direct)
    await direct.add_many([{"id": f"same{i}", "text": "same text", "metadata": {"i": i % 2}} for i in range(6)])
    local = Memory.local(backend)
    await local.add("plain", "Paris is the capital", {"i": 1})
    await direct.delete("same2")

    def rows(hits):
        return [(h.id, h.score, h.metadata) for h in hits]

    for query in ("Paris is the capital of France", "same text", "zzzz"):
        for limit in (1, 4, 50):
            for f in (None, {"i": 1}):
                assert rows(await direct.search(query, limit, f)) == rows(await wrapped.search(query, limit, f))
                assert (rows(await direct.search_local(query, limit, f)) ==
                        rows(await wrapped.search_local(query, limit, f)))


class Failing(EmbeddingModel):
    def __init__(self):
        super().__init__(model_id="failing", dimensions=64)

    async def embed(self, texts):
        raise ValueError("model is down")


class Slow(Letters):
    async def embed(self, texts):
        await asyncio.sleep(0.05)
        return await super().embed(texts)


async def test_failures_and_cancellation_alike_on_every_placement(placement):
    # The same failure texts from a Memory over the in-memory backend and from one over a wrapper of it.
    async def failures(backend):
        out = []
        for call in (lambda: Memory(Failing(), backend).search("q"), lambda: Memory(Failing(), backend).add("a", "t"),
                     lambda: Memory.local(backend).search("q")):
            with pytest.raises(Exception) as err:
                await call()
            out.append((type(err.value), str(err.value)))
        return out

    inner = InMemoryBackend()
    assert await failures(inner) == await failures(RetryMemoryBackend(inner, RetryConfig(max_retries=0)))

    # A search cancelled while its model works ends with CancelledError; the Memory goes on serving, and the
    # entries added meanwhile by calls started together are all there.
    memory = Memory(Slow(), inner)
    search = asyncio.ensure_future(memory.search("Paris"))
    adds = asyncio.gather(*(memory.add(f"d{i}", f"text {i}") for i in range(5)))
    await asyncio.sleep(0.01)
    search.cancel()
    with pytest.raises(asyncio.CancelledError):
        await search
    assert await adds == [f"d{i}" for i in range(5)]
    assert await memory.count() == 5
    assert (await memory.search("text 3", limit=1))[0].id == "d3"


def test_one_memory_used_from_loops_on_several_threads():
    # Each loop's calls run on that loop's own thread; the in-memory backend is shared by all of them.
    import threading

    memory = Memory(Letters(), InMemoryBackend())
    errors = []

    def text(k, i):  # two bytes of their own per thread and entry: vectors far apart
        return chr(0x28 + k) * 2 + chr(0x40 + i) * 2

    def worker(k):
        async def body():
            ids = await memory.add_many([{"id": f"t{k}-{i}", "text": text(k, i)} for i in range(40)])
            assert ids == [f"t{k}-{i}" for i in range(40)]
            for i in range(0, 40, 7):
                hits = await memory.search(text(k, i), limit=3)
                assert hits[0].id == f"t{k}-{i}" and hits[0].score == 1.0
                assert (await memory.get(f"t{k}-{i}"))["text"] == text(k, i)
        try:
            asyncio.run(body())
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []

    async def count():
        return await memory.count()
    assert asyncio.run(count()) == 160


async def test_local_mode_and_shared_backend():
    backend = InMemoryBackend()
    local = Memory.local(backend)
    await fill(local)
    with pytest.raises(drovik.MemoryError) as err:
        await local.search("Paris")
    assert str(err.value) == NO_EMBEDDER
    assert isinstance(err.value, drovik.DrovikError)
    assert type(err.value).__name__ == "MemoryException"
    assert await local.search("Paris", limit=0) == []
    hits = await local.search_local("Paris is the capital of France")
    assert hits[0].id == "fr" and hits[0].score == 1.0
    # A second Memory over the same backend sees the entries.
    other = Memory(Letters(), backend)
    assert await other.count() == 3
    assert (await other.search_local("Stocks fell sharply on Monday", limit=1))[0].id == "news"
    assert repr(local) == "Memory(...)"


@pytest.mark.parametrize("make", [InMemoryBackend, lambda: DictBackend()], ids=["memory", "python"])
async def test_metadata_holding_a_live_object_reads_back_inside_the_step(make):
    memory = Memory.local(make())

    class Live:
        pass

    @drovik.step
    async def keep(ctx, ev: drovik.StartEvent) -> drovik.StopEvent:
        live = Live()
        await memory.add("a", "text", {"obj": live, "n": 1})
        got = (await memory.get("a"))["metadata"]
        hit = (await memory.search_local("text", 1))[0].metadata
        return drovik.StopEvent(result=[got["obj"] is live, got["n"], hit["obj"] is live, hit["n"]])

    handler = await drovik.Workflow("keep", [keep]).run()
    assert (await handler.result()).result == [True, 1, True, 1]


class Billed(Letters):
    """Letters that reports 3 prompt tokens and a cost of 0.25 per call."""

    async def embed(self, texts):
        out = await super().embed(texts)
        return {**out, "usage": {"prompt_tokens": 3, "completion_tokens": 0, "total_tokens": 3}, "cost": 0.25}


# Each Memory call that embeds, made in a step, and how many embedding calls it makes.
EMBEDDING_CALLS = {
    "add": (lambda m: m.add("a", "Paris is the capital of France"), 1),
    "add_many": (lambda m: m.add_many([{"text": "one"}, {"text": "two"}]), 1),
    "search": (lambda m: m.search("capital"), 1),
    "search_local and count": (lambda m: asyncio.gather(m.search_local("capital"), m.count()), 0),
}


@pytest.mark.parametrize("call, calls", list(EMBEDDING_CALLS.values()), ids=list(EMBEDDING_CALLS))
@pytest.mark.parametrize("make", [InMemoryBackend, lambda: DictBackend()], ids=["memory", "python"])
async def test_embedding_calls_made_in_a_step_count_toward_the_run(make, call, calls):
    memory = Memory(Billed(), make())
    await memory.add("z", "an entry made outside any run")
    loop = asyncio.get_running_loop()

    @drovik.step
    async def in_async_step(ctx, ev):
        await call(memory)
        return drovik.StopEvent(result="ok")

    @drovik.step
    def in_plain_step(ctx, ev):
        async def go():
            return await call(memory)
        asyncio.run_coroutine_threadsafe(go(), loop).result(timeout=30)
        return drovik.StopEvent(result="ok")

    for body in (in_async_step, in_plain_step):
        result = await (await drovik.Workflow("w", [body]).run()).result()
        assert (result.usage_total.prompt_tokens, result.cost_total_usd) == (3 * calls, 0.25 * calls)


async def test_add_forms_and_argument_errors():
    memory = Memory.local(InMemoryBackend())
    generated = await memory.add("", "no id given")
    assert UUID.match(generated)
    assert (await memory.get(generated))["metadata"] is None
    ids = await memory.add_many([{"text": "first"}, {"id": "b", "text": "second", "metadata": {"k": [1, 2]}}])
    assert UUID.match(ids[0]) and ids[1] == "b"
    count = await memory.count()
    with pytest.raises(TypeError, match="each entry must have a 'text' key"):
        memory.add_many([{"text": "ok"}, {"id": "x"}])
    with pytest.raises(TypeError, match="each entry must be a dict"):
        memory.add_many(["text"])
    with pytest.raises(TypeError, match="entries"):
        memory.add_many("text")
    assert await memory.count() == count
    with pytest.raises(TypeError, match="limit"):
        memory.search_local("q", limit=None)
    with pytest.raises(OverflowError):
        memory.search_local("q", limit=-1)
    with pytest.raises(TypeError, match="query"):
        memory.search_local(5)
    with pytest.raises(TypeError, match="embedder"):
        Memory(None, InMemoryBackend())
    backend_error = ("expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, "
                     "or MemoryBackend subclass")
    with pytest.raises(TypeError) as err:
        Memory.local(object())
    assert str(err.value) == backend_error
    with pytest.raises(TypeError):
        memory.add("a", "t", metadata=object())


async def test_openai_embeddings_mock():
    with MockOpenAI() as srv:
        model = EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
        memory = Memory(model, InMemoryBackend())
        srv.push(Reply(kind="json", body=embedding_body(2, dims=64)))
        assert await memory.add_many([{"id": "a", "text": "one"}, {"id": "b", "text": "two"}]) == ["a", "b"]
        srv.push(Reply(kind="json", body=embedding_body(1, dims=64)))
        hits = await memory.search("one", limit=5)
        assert hits[0].id == "a" and hits[0].score == 1.0  # the mock's first vector is the query's too
        # Vectors too short for an identifier fail the add with the ELID error.
        srv.push(Reply(kind="json", body=embedding_body(1, dims=3)))
        with pytest.raises(drovik.MemoryError, match=r"^ELID error: Invalid dimension: got 3"):
            await memory.add("c", "three")


async def test_jsonl_file_is_private_atomic_and_plain_json(tmp_path):
    path = tmp_path / "mem.jsonl"
    backend = await JsonlBackend.create(str(path))
    assert not path.exists()
    memory = Memory(Letters(), backend)
    await fill(memory)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    lines = path.read_text().splitlines()
    assert len(lines) == 3
    first = json.loads(lines[0])
    assert list(first) == ["id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"]
    assert len(first["elid"]) == 29 and first["elid"].startswith("040")
    # A replacement rewrites the file; it stays private and nothing else is left in the directory.
    await memory.add("fr", "Paris again", None)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["mem.jsonl"]
    # A cut-off last line (a crash during an append) leaves the earlier entries readable.
    with open(path, "a") as f:
        f.write('{"id":"half","text":"')
    again = Memory.local(await JsonlBackend.create(str(path)))
    assert await again.count() == 3
    assert (await again.get("fr"))["text"] == "Paris again"
    assert repr(backend) == "JsonlBackend(...)"
    with pytest.raises(TypeError, match="path"):
        JsonlBackend.create(tmp_path)
    with pytest.raises(drovik.MemoryError, match="^I/O error: "):
        await JsonlBackend.create(str(tmp_path))
    with pytest.raises(TypeError):
        JsonlBackend()


async def test_a_jsonl_file_behind_a_link_is_rewritten_where_the_link_points(tmp_path):
    # A rewrite (a replacement, a delete) goes to the linked file, as appends do, and leaves the link a link.
    (tmp_path / "vol").mkdir()
    link = tmp_path / "mem.jsonl"
    link.symlink_to(pathlib.Path("vol") / "real.jsonl")
    memory = Memory(Letters(), await JsonlBackend.create(str(link)))
    await fill(memory)
    await memory.add("fr", "Paris again", None)
    assert await memory.delete("fr")
    assert link.is_symlink()
    assert sorted(os.listdir(tmp_path / "vol")) == ["real.jsonl"]
    assert stat.S_IMODE(os.stat(tmp_path / "vol" / "real.jsonl").st_mode) == 0o600
    for path in (link, tmp_path / "vol" / "real.jsonl"):
        again = Memory.local(await JsonlBackend.create(str(path)))
        assert await again.count() == 2 and await again.get("fr") is None


def _fifo(path):
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("make, name, written", [
    # A named pipe holds no entries: opening the store does not wait for a writer, and an append that nobody reads
    # is refused at once instead of vanishing (or waiting for ever once the line outgrows the pipe).
    (_fifo, "mem.jsonl", "^I/O error: No such device or address"),
    # A name that is not UTF-8, as os.listdir gives it, names that file.
    (lambda path: path, "mem-\udcff.jsonl", None),
], ids=["named-pipe", "undecodable-name"])
async def test_jsonl_paths_that_are_not_plain_files_or_plain_names(tmp_path, make, name, written):
    path = make(os.path.join(str(tmp_path), name))
    memory = Memory.local(await asyncio.wait_for(JsonlBackend.create(path), 30))
    assert await memory.count() == 0
    if written:
        with pytest.raises(drovik.MemoryError, match=written):
            await asyncio.wait_for(memory.add("a", "x" * 100_000), 30)
        assert stat.S_ISFIFO(os.stat(path).st_mode)
    else:
        await memory.add("a", "first")
        await memory.add("a", "again")  # a rewrite through a scratch file beside it
        again = Memory.local(await JsonlBackend.create(path))
        assert (await again.get("a"))["text"] == "again"
    assert os.listdir(str(tmp_path)) == [name]


def test_opening_a_jsonl_store_logs_its_count_also_without_a_file_to_read(python_child, tmp_path):
    line = '{"id":"a","text":"t","elid":null,"simhash_hex":null,"text_simhash":1,"bands":[],"metadata":null}\n'
    (tmp_path / "one.jsonl").write_text(line)
    _fifo(str(tmp_path / "pipe.jsonl"))
    paths = [str(tmp_path / name) for name in ("missing.jsonl", "pipe.jsonl", "one.jsonl")]
    code = (f"import asyncio, drovik\nasync def main():\n    for p in {paths!r}:\n"
            "        await asyncio.wait_for(drovik.JsonlBackend.create(p), 30)\nasyncio.run(main())")
    proc = python_child(code, env={"DROVIK_LOG": "drovik_memory=debug", "NO_COLOR": "1"})
    assert re.findall(r"JSONL backend initialized.* count=(\d+)", proc.stderr) == ["0", "0", "1"], proc.stderr


@pytest.mark.parametrize("wrapped", [False, True], ids=["jsonl", "retry-over-jsonl"])
@pytest.mark.parametrize("change", ["append", "replace", "delete"])
async def test_cancelled_changes_reach_the_jsonl_file(tmp_path, change, wrapped):
    # A put or delete cancelled after it changed the map still brings the file up to it: a reopened file
    # holds what the live Memory holds (no deleted entry back, no added one lost).
    path = str(tmp_path / "mem.jsonl")
    backend = await JsonlBackend.create(path)
    memory = Memory.local(RetryMemoryBackend(backend, RetryConfig(max_retries=1)) if wrapped else backend)
    ids = [f"id{i}" for i in range(48)]
    for id_ in ids:
        await memory.add(id_, "seed " + id_)
    calls = {"append": lambda k, id_: memory.add(f"new{k}", "fresh"),
             "replace": lambda k, id_: memory.add(id_, "changed"),
             "delete": lambda k, id_: memory.delete(id_)}
    for k, id_ in enumerate(ids):
        call = asyncio.ensure_future(calls[change](k, id_))
        for _ in range(k % 6):
            await asyncio.sleep(0)
        call.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await call
    await memory.add("last", "after the cancelled calls")
    every = ids + [f"new{k}" for k in range(len(ids))] + ["last"]
    # A call cancelled while its engine side was already at work finishes that work, possibly after the calls made
    # since (a thread of the run time may be held up between two of its steps): the file is read once it has come
    # to rest. A change that never reaches the file keeps the two apart for good.
    for _ in range(500):
        again = Memory.local(await JsonlBackend.create(path))
        seen = [await again.get(i) for i in every]
        live = [await memory.get(i) for i in every]
        if seen == live and sorted(os.listdir(tmp_path)) == ["mem.jsonl"]:
            break
        await asyncio.sleep(0.01)
    assert seen == live
    assert sorted(os.listdir(tmp_path)) == ["mem.jsonl"]


@contextlib.contextmanager
def jsonl_file_unwritable(path):
    """The JSON-lines file out of reach while the block runs (a directory stands in its place, so that every append
    and rewrite fails), and back as it was afterwards."""
    aside = path.with_name(path.name + ".aside")
    path.rename(aside)
    path.mkdir()
    try:
        yield
    finally:
        path.rmdir()
        aside.rename(path)


@pytest.mark.parametrize("failed, then, kept", [
    # The delete is called again (as a retry does): it answers that the entry is gone, and it is gone from the file.
    (lambda m: m.delete("a"), lambda m: m.delete("a"), ["b"]),
    # A write after a failed one brings the whole map into the file, not only its own change.
    (lambda m: m.add("c", "third"), lambda m: m.add("d", "fourth"), ["a", "b", "c", "d"]),
    (lambda m: m.delete("a"), lambda m: m.add("d", "fourth"), ["b", "d"]),
    (lambda m: m.add("a", "first, changed"), lambda m: m.add("d", "fourth"), ["a", "b", "d"]),
], ids=["delete-again", "append-after-append", "append-after-delete", "append-after-replace"])
async def test_a_jsonl_write_after_a_failed_one_brings_the_file_up_to_the_map(tmp_path, failed, then, kept):
    path = tmp_path / "mem.jsonl"
    memory = Memory.local(await JsonlBackend.create(str(path)))
    await memory.add("a", "first")
    await memory.add("b", "second")
    with jsonl_file_unwritable(path):
        with pytest.raises(drovik.MemoryError, match="^I/O error: "):
            await failed(memory)
    result = await then(memory)
    if result is not None and not isinstance(result, str):
        assert result is True
    live = {i: await memory.get(i) for i in "abcd"}
    again = Memory.local(await JsonlBackend.create(str(path)))
    assert {i: await again.get(i) for i in "abcd"} == live
    assert sorted(i for i, e in live.items() if e) == kept
    assert sorted(os.listdir(tmp_path)) == ["mem.jsonl"]


@pytest.mark.parametrize("writable", [True, False], ids=["file-writable", "file-unwritable"])
async def test_two_deletes_of_one_entry_at_once_agree_with_the_jsonl_file(tmp_path, writable):
    # The second delete is queued while the first one's rewrite is still to come. Of two deletes that reach the
    # file, one answers True and the other False; while the file cannot be written, neither answers False (the
    # entry is still in the file, and a later delete must remove it there).
    path = tmp_path / "mem.jsonl"
    memory = Memory.local(await JsonlBackend.create(str(path)))
    ids = [f"id{i}" for i in range(16)]
    for round_ in range(6):
        for id_ in ids:
            await memory.add(id_, f"round {round_}")
        with contextlib.nullcontext() if writable else jsonl_file_unwritable(path):
            answers = await asyncio.gather(*(memory.delete(id_) for id_ in ids for _ in range(2)),
                                           return_exceptions=True)
        pairs = [answers[k:k + 2] for k in range(0, len(answers), 2)]
        if writable:
            assert all(sorted(pair) == [False, True] for pair in pairs)
        else:
            assert all(isinstance(a, drovik.MemoryError) for pair in pairs for a in pair), pairs
            # One delete called again brings the whole map into the file.
            assert await memory.delete(ids[0]) is True
        assert await Memory.local(await JsonlBackend.create(str(path))).count() == 0
        assert sorted(os.listdir(tmp_path)) == ["mem.jsonl"]


async def _read_pipe(fd, first=False, until=None):
    """What the store writes into the named pipe open for reading at `fd`: its first bytes, or everything until the
    awaitable `until` has ended and the pipe is empty."""
    got = bytearray()
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            chunk = None
        if chunk:
            got += chunk
            if first:
                return bytes(got)
            continue
        if until is not None and until.done():
            await until
            return bytes(got)
        await asyncio.sleep(0.001)


BIG = "x" * 300_000  # several times what a pipe holds


@pytest.mark.parametrize("rewrite, files, count", [
    (lambda m, k: m.add("a", f"round {k} {BIG}"), 1, lambda k: 7 + k),
    (lambda m, k: m.delete(f"d{k}"), 1, lambda k: 6),
    # Two rewrites at once write one whole file after the other (a read may then wait behind the second change).
    (lambda m, k: asyncio.gather(m.add("a", f"round {k} {BIG}"), m.add("a", f"again {k} {BIG}")), 2, None),
], ids=["replace", "delete", "two-replaces"])
async def test_jsonl_reads_go_on_while_the_file_is_rewritten(tmp_path, rewrite, files, count):
    # The file is a named pipe that the test reads: a rewrite into it cannot end before the test has read it
    # whole, so the reads below are made while a rewrite is at work. A change made meanwhile waits until the
    # rewrite has ended, and its line follows the rewritten file.
    path = _fifo(str(tmp_path / "mem.jsonl"))
    memory = Memory.local(await JsonlBackend.create(path))
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        for id_ in ["a"] + [f"d{k}" for k in range(6)]:
            await _read_pipe(fd, until=asyncio.ensure_future(memory.add(id_, BIG if id_ == "a" else id_)))
        for k in range(6):
            rewriting = asyncio.ensure_future(rewrite(memory, k))
            stream = await _read_pipe(fd, first=True)
            if count:
                reads = asyncio.ensure_future(asyncio.gather(memory.get("a"), memory.count(),
                                                             memory.search_local("x", 3)))
                await asyncio.wait([reads], timeout=30)  # against a hang only: held back, they wait for ever
                assert reads.done() and not rewriting.done()
                got, n, hits = await reads
                assert got is not None and n == count(k) and len(hits) == 3
                change = asyncio.ensure_future(memory.add(f"new{k}", "fresh"))
                rewriting = asyncio.gather(rewriting, change)
            stream += await _read_pipe(fd, until=rewriting)
            lines = [json.loads(line) for line in stream.decode().splitlines()]
            if count:
                assert lines.pop()["id"] == f"new{k}"
            ids = {e["id"] for e in lines}
            assert ids == {e for e in ids if await memory.get(e)}
            assert len(lines) == files * len(ids) == files * (await memory.count() - bool(count))
            assert [e["text"] for e in lines if e["id"] == "a"][-1] == (await memory.get("a"))["text"]
    finally:
        os.close(fd)


@pytest.mark.parametrize("tail, kept", [
    ('{"id":"half","text":"', ["a"]),  # a writer stopped in the middle of its append
    ('{"id":"c","text":"no line feed","text_simhash":1,"bands":[],"metadata":null}', ["a", "c"]),
    ("", ["a"]),
])
async def test_an_append_after_an_unterminated_last_line_starts_a_line_of_its_own(tmp_path, tail, kept):
    path = tmp_path / "mem.jsonl"
    memory = Memory.local(await JsonlBackend.create(str(path)))
    await memory.add("a", "first")
    with open(path, "a") as f:
        f.write(tail)
    memory = Memory.local(await JsonlBackend.create(str(path)))
    await memory.add("b", "added after the restart")
    again = Memory.local(await JsonlBackend.create(str(path)))
    assert await again.count() == len(kept) + 1
    assert [(await again.get(i))["id"] for i in kept + ["b"]] == kept + ["b"]
    assert path.read_text().endswith("\n")


def test_similarity_functions():
    f = drovik.compute_text_simhash_similarity
    assert f(0, 2**64 - 1) == 0.0 and f(7, 7) == 1.0 and f(0, 1) == 0.984375
    with pytest.raises(OverflowError):
        f(-1, 0)
    with pytest.raises(TypeError, match="'a'"):
        f("1", 0)
    g = drovik.compute_embedding_simhash_similarity
    assert g("0" * 32, "f" * 32) == 0.0 and g("FF", "ff") == 1.0
    with pytest.raises(ValueError, match=r'^invalid 128-bit hex SimHash: "0x10"$'):
        g("0x10", "10")
    assert drovik.simhash_from_hex("+ff") == 255
    assert drovik.simhash_from_hex("0" * 40) == 0
    with pytest.raises(ValueError, match=r'^invalid 128-bit hex SimHash: ""$'):
        drovik.simhash_from_hex("")
    with pytest.raises(ValueError):
        drovik.simhash_from_hex("1" + "0" * 32)
    with pytest.raises(ValueError, match=r'"-1"'):
        drovik.simhash_from_hex("-1")
    assert drovik.simhash_to_hex(255) == "0" * 30 + "ff"
    assert drovik.simhash_to_hex(2**128 - 1) == "f" * 32
    for bad in (2**128, -1):
        with pytest.raises(OverflowError):
            drovik.simhash_to_hex(bad)
    v = 0x0123456789ABCDEF0123456789ABCDEF
    assert drovik.simhash_from_hex(drovik.simhash_to_hex(v)) == v
    assert drovik.simhash_to_hex(drovik.simhash_from_hex("ABC")) == "0" * 29 + "abc"


async def test_elid_similarity_on_stored_identifiers():
    memory = Memory(Letters(), InMemoryBackend())
    await memory.add("a", "some text here")
    backend_entries = await memory.search("some text here", limit=1)
    assert backend_entries[0].score == 1.0
    # The identifiers themselves come from a JSON-lines copy of the store.
    elid = None
    for cls_ in (StoredEntry,):
        assert cls_.__name__ == "StoredEntry"
    entry = StoredEntry(id="x", text="t", elid="040" + "0" * 26)
    elid = entry.elid
    assert drovik.compute_elid_similarity(elid, elid) == 1.0
    complement = "04" + "v" * 26 + "u"
    assert drovik.compute_elid_similarity("04" + "0" * 27, complement) == 0.0
    with pytest.raises(drovik.MemoryError, match=r"^ELID error: Invalid base32hex encoding$"):
        drovik.compute_elid_similarity("04" + "A" * 27, elid)
    with pytest.raises(drovik.MemoryError, match=r"^ELID error: "):
        drovik.compute_elid_similarity("", elid)


def test_record_classes():
    e = StoredEntry(id="doc1", text="Paris is the capital of France", text_simhash=3735928559,
                    bands=["b0:0001", "b1:002a"], metadata={"category": "geo"})
    assert repr(e) == ("StoredEntry(id='doc1', text='Paris is the capital of France', text_simhash=3735928559, "
                       "bands=2 entries)")
    assert (e.elid, e.simhash_hex, e.bands, e.metadata) == (None, None, ["b0:0001", "b1:002a"], {"category": "geo"})
    bare = StoredEntry(id="a", text="b")
    assert (bare.text_simhash, bare.elid, bare.bands, bare.metadata) == (0, None, [], None)
    long_text = "x" * 39 + "\u00e9" + "tail"
    assert repr(StoredEntry(id="i", text=long_text)) == "StoredEntry(id='i', text='" + "x" * 39 + "...', text_simhash=0, bands=0 entries)"
    assert "text='" + "y" * 40 + "'" in repr(StoredEntry(id="i", text="y" * 40))
    with pytest.raises(OverflowError):
        StoredEntry(id="a", text="b", text_simhash=-1)
    with pytest.raises(TypeError):
        StoredEntry(id="a")
    with pytest.raises(TypeError):
        StoredEntry("a", "b")


def test_memory_entry_record():
    e = drovik.MemoryEntry(text='say "hi"', id="k", metadata={"a": 1})
    assert (e.id, e.text, e.metadata) == ("k", 'say "hi"', {"a": 1})
    assert repr(e) == 'MemoryEntry(id="k", text="say \\"hi\\"")'
    bare = drovik.MemoryEntry(text="t", id=None)
    assert bare.id == "" and bare.metadata is None and repr(bare) == 'MemoryEntry(text="t")'
    with pytest.raises(TypeError):
        drovik.MemoryEntry("t")


async def test_memory_result_repr():
    memory = Memory.local(InMemoryBackend())
    await memory.add("r", "a result text")
    hit = (await memory.search_local("a result text"))[0]
    assert repr(hit) == "MemoryResult(id='r', score=1.0000, text='a result text')"


class DictBackend(drovik.MemoryBackend):
    """A backend written in Python over a dict; it records what it was given."""

    def __init__(self):
        super().__init__()
        self.rows = {}
        self.puts = []

    async def put(self, entry):
        self.puts.append(entry)
        self.rows[entry["id"]] = dict(entry, score=0.5)  # an extra key is ignored on the way back
        return "ignored"

    async def get(self, id):
        return self.rows.get(id)

    async def delete(self, id):
        return self.rows.pop(id, None) and "yes"

    async def list(self):
        return list(self.rows.values())

    async def len(self):
        return len(self.rows)

    async def search_by_bands(self, bands, limit):
        assert isinstance(bands, list) and isinstance(limit, int)
        return [r for r in self.rows.values() if any(a == b for a, b in zip(r["bands"], bands))]


async def test_python_backend_round_trip():
    backend = DictBackend()
    memory = Memory(Letters(), backend)
    await fill(memory)
    assert list(backend.puts[0]) == ["id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"]
    assert await memory.count() == 3
    assert (await memory.search("Paris is the capital of France", limit=1))[0].id == "fr"
    assert (await memory.get("de"))["metadata"] == {"category": "geo"}
    assert await memory.delete("de") is True
    assert await memory.delete("de") is False
    local = Memory.local(backend)
    await local.add("plain", "no embedding", None)
    assert backend.puts[-1]["elid"] is None and backend.puts[-1]["metadata"] is None
    # The adapter can be wrapped by the retrying decorator.
    retried = Memory.local(RetryMemoryBackend(backend, RetryConfig(max_retries=0)))
    assert await retried.count() == 3


@pytest.mark.parametrize("methods, call, message", [
    ({}, lambda m: m.add("a", "t"), "backend error: put dispatch failed: NotImplementedError: subclass must override put()"),
    ({"get": lambda self, id: {"id": id}}, lambda m: m.get("a"), "backend error: get raised: "),
    ({"len": lambda self: _coro(-1)}, lambda m: m.count(), "backend error: converting the result of len() from Python failed: OverflowError"),
    ({"list": lambda self: _coro({"a": 1})}, lambda m: m.search_local("q"),
     "backend error: converting the result of list() from Python failed: "),
    ({"get": lambda self, id: _coro({"id": id, "text": "t", "text_simhash": 1, "bands": []})}, lambda m: m.get("a"),
     "backend error: converting the result of get() from Python failed: ValueError: missing field `metadata`"),
    ({"get": lambda self, id: _coro({1: 2})}, lambda m: m.get("a"),
     "backend error: converting the result of get() from Python failed: TypeError: dict keys must have type str"),
    ({"get": lambda self, id: _fail()}, lambda m: m.get("a"), "backend error: get raised: KeyError: 'gone'"),
    # A message with a character UTF-8 cannot hold (a file name read with surrogateescape) keeps its text.
    ({"get": lambda self, id: _fail(ValueError("no file notes-\udcff.json"))}, lambda m: m.get("a"),
     "backend error: get raised: ValueError: no file notes-\\udcff.json"),
    ({"put": lambda self, entry: _raise(OSError("disk \udcff full"))}, lambda m: m.add("a", "t"),
     "backend error: put dispatch failed: OSError: disk \\udcff full"),
])
async def test_python_backend_failures(methods, call, message):
    cls_ = type("Partial", (drovik.MemoryBackend,), methods)
    memory = Memory.local(cls_())
    with pytest.raises(drovik.MemoryError) as err:
        await call(memory)
    assert str(err.value).startswith(message), str(err.value)


async def _coro(value):
    return value


async def _fail(exc=None):
    raise exc or KeyError("gone")


def _raise(exc):
    raise exc


async def test_python_backend_results():
    class Answers(drovik.MemoryBackend):
        async def len(self):
            return True

        async def delete(self, id):
            return None

        async def get(self, id):
            return None

    memory = Memory.local(Answers())
    assert await memory.count() == 1
    assert await memory.delete("x") is False
    assert await memory.get("x") is None
    with pytest.raises(TypeError):
        Answers(1)

    # Any awaitable will do, not only a coroutine: here an object with __await__ of its own.
    class Ready:
        def __init__(self, value):
            self.value = value

        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return self.value

    class Awaitables(drovik.MemoryBackend):
        def len(self):
            return Ready(2)

        def delete(self, id):
            return Ready("yes")

        def get(self, id):
            return Ready({"id": id, "text": "t", "text_simhash": 1, "bands": [], "metadata": None})

    memory = Memory.local(Awaitables())
    assert await memory.count() == 2
    assert await memory.delete("x") is True
    assert await memory.get("x") == {"id": "x", "text": "t", "metadata": None}


def test_memory_store_base():
    store = drovik.MemoryStore()
    with pytest.raises(NotImplementedError, match=r"^subclass must override search\(\)$"):
        store.search("q")
    with pytest.raises(TypeError, match="query"):
        store.search(1)
    with pytest.raises(NotImplementedError, match=r"^subclass must override len\(\)$"):
        store.len()
    with pytest.raises(TypeError):
        Memory.local(store)
    with pytest.raises(TypeError):
        drovik.MemoryStore(1)
    with pytest.raises(TypeError, match="config"):
        RetryMemoryBackend(object(), config={})


async def test_retry_over_a_flaky_python_backend():
    class Flaky(DictBackend):
        failures, calls = 0, 0

        async def len(self):
            self.calls += 1
            if self.calls <= self.failures:
                raise ConnectionError("down")
            return len(self.rows)

    ok = Flaky()
    ok.failures = 2
    memory = Memory.local(RetryMemoryBackend(ok, RetryConfig(max_retries=3, initial_delay_ms=0)))
    assert await memory.count() == 0 and ok.calls == 3
    # Nested decorators multiply the attempts; the last failure comes back unchanged.
    bad = Flaky()
    bad.failures = 100
    inner = RetryMemoryBackend(bad, RetryConfig(max_retries=1, initial_delay_ms=0))
    memory = Memory.local(RetryMemoryBackend(inner, RetryConfig(max_retries=2, initial_delay_ms=0)))
    with pytest.raises(drovik.MemoryError, match=r"^backend error: len raised: ConnectionError: down$"):
        await memory.count()
    assert bad.calls == 6
