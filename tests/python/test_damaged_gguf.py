"""Damaged GGUF model files through both local chat engines (LlamaCppProvider, and TensorLlmProvider behind a
loopback model hub): each file is loaded and given a first completion in a child interpreter, so that a file
that brings the process down fails the test with its damage named instead of ending the test session. Every
damaged file either works or raises the engine's error.

Run as a script for a longer fuzz: python test_damaged_gguf.py SEED COUNT
"""

from __future__ import annotations

import asyncio
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
from gguf_mutants import GgufLayout, mutant, set_string_byte, set_value  # noqa: E402
from tiny_gguf import chat_vocab, tokenizer_json, write_tiny_llama  # noqa: E402

MARK = "@case "  # the child's progress lines, told apart from anything the libraries print
CASE_TIMEOUT = 60  # seconds without a word from the child: the case hangs

LLAMA_LOAD = "llamacpp error: llama.cpp model load failed: "
TENSOR_LOAD = "tensor-llm error: ggml-llm model load failed: "


def fixture_model(path: Path) -> Path:
    # The tensor engine reads the hub's tokenizer.json: the vocabulary that it and the GGUF file share.
    return write_tiny_llama(path, tokens=chat_vocab())


# ---- the child: loads and completes each file with both engines, one JSON line per step --------------------


def child_cases(mode: str, start: int, rest: list[str]):
    if mode == "fuzz":
        seed, end = int(rest[0]), int(rest[1])
        with tempfile.TemporaryDirectory() as d:
            raw = fixture_model(Path(d) / "tiny.gguf").read_bytes()
        layout = GgufLayout(raw)
        for i in range(start, end):
            data, what = mutant(raw, layout, np.random.default_rng([seed, i]))
            yield i, what, data, None
    else:
        for i in range(start, len(rest)):
            yield i, rest[i], Path(rest[i]).read_bytes(), Path(rest[i])


async def run_both(path: Path, data: bytes, hub, repo: str) -> dict:
    import drovik

    msgs = [drovik.ChatMessage.user("hello world")]
    opts = drovik.CompletionOptions(max_tokens=3)
    out = {}
    p = drovik.LlamaCppProvider(options=drovik.LlamaCppOptions(model_path=str(path), context_length=64))
    try:
        for _ in range(500):  # a generation that is just ending may still hold the process's one backend
            try:
                await p.load()
                break
            except drovik.LlamaCppError as e:
                if "BackendAlreadyInitialized" not in str(e):
                    raise
                await asyncio.sleep(0.01)
        await p.complete(msgs, opts)
        out["llama"] = "ok"
    except Exception as e:  # noqa: BLE001 - the kind is the result
        out["llama"] = f"{type(e).__name__}: {e}"
    finally:
        await p.unload()
    hub.repo = repo
    hub.files["model.gguf"] = data
    t = drovik.TensorLlmProvider(options=drovik.TensorLlmOptions(model_id=repo, context_length=64))
    try:
        await t.load()
        await t.complete(msgs, opts)
        out["tensor"] = "ok"
    except Exception as e:  # noqa: BLE001
        out["tensor"] = f"{type(e).__name__}: {e}"
    finally:
        await t.unload()
    return out


def child_main(mode: str, start: int, rest: list[str]):
    from mock_hub import MockHub

    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        tokens = chat_vocab()
        hub = MockHub("org/none")
        hub.files["tokenizer.json"] = tokenizer_json(tokens)
        os.environ.update(HF_ENDPOINT=hub.url, HF_HOME=str(work / "hf"))
        for k in ("HF_HUB_CACHE", "HF_TOKEN"):
            os.environ.pop(k, None)
        try:
            for i, what, data, path in child_cases(mode, start, rest):
                print(MARK + json.dumps({"start": i, "what": what}), flush=True)
                if path is None:
                    path = work / "m.gguf"
                    path.write_bytes(data)
                out = asyncio.run(run_both(path, data, hub, f"org/m{i}"))
                shutil.rmtree(work / "hf", ignore_errors=True)
                print(MARK + json.dumps({"done": i, **out}), flush=True)
        finally:
            hub.close()


# ---- the parent: runs the child, restarting it after a crash --------------------------------------------------


def run_cases(mode: str, rest: list[str], end: int) -> tuple[dict, list]:
    """Runs cases 0 to `end` - 1 ("fuzz" with `rest` = [seed, end], or "files" with `rest` = the paths): the results
    by case index, and the cases that ended their process or hung (index, damage, how, stderr)."""
    start = 0
    results, crashes = {}, []
    env = {k: v for k, v in os.environ.items() if k not in ("DROVIK_LOG", "HF_TOKEN")}
    while start < end:
        proc = subprocess.Popen([sys.executable, __file__, "child", mode, str(start), *rest], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace", env=env)
        lines: queue.Queue = queue.Queue()
        err: list[str] = []
        threading.Thread(target=lambda: [lines.put(x) for x in proc.stdout] + [lines.put(None)], daemon=True).start()
        threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True).start()
        current, hung = None, False
        while True:
            try:
                line = lines.get(timeout=CASE_TIMEOUT)
            except queue.Empty:
                hung = True
                proc.kill()
                break
            if line is None:
                break
            if not line.startswith(MARK):  # the libraries' own output
                continue
            msg = json.loads(line[len(MARK):])
            if "start" in msg:
                current = msg
            else:
                results[msg.pop("done")] = msg
                current = None
        proc.wait()
        if current is None and not hung:
            assert proc.returncode == 0, "".join(err)[-3000:]
            break
        if current is None:  # hung between cases
            current = {"start": start, "what": "?"}
        how = "hung" if hung else f"exit status {proc.returncode}"
        crashes.append((current["start"], current["what"], how, "".join(err)[-1500:]))
        start = current["start"] + 1
    return results, crashes


def engine_errors_only(results: dict) -> list:
    """The outcomes that are neither a success nor the engine's own error."""
    allowed = {"llama": ("ok", "LlamaCppError: "), "tensor": ("ok", "TensorLlmError: ")}
    return [(i, k, v) for i, r in results.items() for k, v in r.items() if not v.startswith(allowed[k])]


# ---- the tests ----------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    raw = fixture_model(tmp_path_factory.mktemp("gguf") / "tiny.gguf").read_bytes()
    return raw, GgufLayout(raw)


def nul_in_token(raw, layout):
    # "<s>" becomes "<\0>", which the libraries read as "<": the text of another token too.
    return set_string_byte(raw, layout, "tokenizer.ggml.tokens", b"<s>", 1, 0)


def written(**kw):
    """A damage that writes the model afresh with other sizes or extra keys."""
    def damage(raw, layout):
        with tempfile.TemporaryDirectory() as d:
            return write_tiny_llama(Path(d) / "m.gguf", tokens=chat_vocab(), **kw).read_bytes()
    return damage


LT = [t for t, _, _ in chat_vocab()].index("<")
DAMAGES = [
    (nul_in_token, f'vocabulary entries 1 and {LT} both read "<" (entry 1 up to its NUL byte)'),
    (lambda raw, lay: set_value(raw, lay, "llama.block_count", 100000), "llama.block_count is 100000, not 1 to 512"),
    (lambda raw, lay: set_value(raw, lay, "llama.block_count", 0), "llama.block_count is 0, not 1 to 512"),
    (lambda raw, lay: set_value(raw, lay, "llama.attention.layer_norm_rms_epsilon", -1e-5),
     "llama.attention.layer_norm_rms_epsilon is -1e-05, not a positive number"),
    (lambda raw, lay: set_value(raw, lay, "llama.attention.layer_norm_rms_epsilon", float("nan")),
     "llama.attention.layer_norm_rms_epsilon is nan, not a positive number"),
    (lambda raw, lay: set_value(raw, lay, "tensor blk.0.attn_norm.weight type", 9),
     "tensor blk.0.attn_norm.weight has the type q8_1; a norm weight is f32"),
    (written(heads_kv=3), "llama.attention.head_count 4 is not a multiple of the key/value head count 3"),
    (written(metadata=lambda w: w.add_head_count_kv([4, 2, 1])), "llama.attention.head_count_kv has 3 entries for 2 layers"),
    (written(metadata=lambda w: w.add_expert_count(4)), "llama.expert_used_count is 0 for 4 experts"),
    (written(metadata=lambda w: (w.add_expert_count(1000), w.add_expert_used_count(2))),
     "llama.expert_count is 1000, not 0 to 256"),
    # The last tensor of the data section: its shorter data still fits the file.
    (lambda raw, lay: set_value(raw, lay, "tensor output.weight type", 9),
     "tensor output.weight has the type q8_1, which no weight matrix can have"),
]


def test_damaged_files_raise_the_engines_load_error_naming_the_file(model, tmp_path):
    raw, layout = model
    files = []
    for i, (damage, _) in enumerate(DAMAGES):
        f = tmp_path / f"damaged-{i}.gguf"
        f.write_bytes(damage(raw, layout))
        files.append(str(f))
    results, crashes = run_cases("files", files, len(files))
    assert crashes == []
    for i, (_, what) in enumerate(DAMAGES):
        r = results[i]
        assert r["llama"] == f"LlamaCppError: {LLAMA_LOAD}invalid model file {files[i]}: {what}", r
        # The tensor engine reads the file from the hub client's cache.
        stage = "GGUF parse error: " if "vocabulary" in what else "model weight load error: "
        head, _, tail = r["tensor"].partition(stage)
        assert head == f"TensorLlmError: {TENSOR_LOAD}" and tail.endswith(f"model.gguf: {what}"), r


def test_mutants_of_the_tiny_model_work_or_raise_the_engine_error():
    """A bounded, seeded fuzz of the fixture's model: value changes, byte flips, strings, truncations."""
    count = 300
    results, crashes = run_cases("fuzz", ["1", str(count)], count)
    assert crashes == []
    assert engine_errors_only(results) == []
    # The damages reach past the check too: some files still work with one engine or both.
    assert any(r["llama"] == "ok" for r in results.values())


if __name__ == "__main__":
    if sys.argv[1] == "child":
        child_main(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    else:
        seed, count = int(sys.argv[1]), int(sys.argv[2])
        res, bad = run_cases("fuzz", [str(seed), str(count)], count)
        for c in bad:
            print("CRASH", c[0], c[1], c[2], c[3][-600:], sep="\n  ")
        for x in engine_errors_only(res):
            print("OTHER", x)
        ok = {k: sum(r[k] == "ok" for r in res.values()) for k in ("llama", "tensor")}
        print(f"{count} mutants, seed {seed}: {len(bad)} crashes or hangs; working files {ok}")
