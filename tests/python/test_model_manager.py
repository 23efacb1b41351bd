"""ModelManager over Python models: budgets, least-recently-used eviction and the adaptor's fallbacks."""

import asyncio
import gc
import logging
import pathlib
import sys
import threading

import pytest

import drovik

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))
from tiny_gguf import write_tiny_llama  # noqa: E402


class Plain:
    def __init__(self, name, journal):
        self.name, self.journal = name, journal

    def load(self):
        self.journal.append(("load", self.name, threading.current_thread() is threading.main_thread()))

    def unload(self):
        self.journal.append(("unload", self.name, threading.current_thread() is threading.main_thread()))


async def test_lru_eviction_with_sync_and_async_models():
    journal = []

    class Async:
        async def load(self):
            await asyncio.sleep(0)
            journal.append(("load", "c", asyncio.get_running_loop() is loop))

        async def unload(self):
            journal.append(("unload", "c", True))

    loop = asyncio.get_running_loop()
    m = drovik.ModelManager(budget_bytes=100)
    assert await m.register("a", Plain("a", journal), 40) == ()
    await m.register("b", Plain("b", journal), 40)
    await m.register("c", Async(), vram_estimate_bytes=50)
    assert await m.load("a") == ()
    await m.load("b")
    await m.ensure_loaded("a")  # already loaded: only most recently used
    await m.load("c")  # b goes first
    assert journal == [("load", "a", False), ("load", "b", False), ("unload", "b", False), ("load", "c", True)]
    assert await m.used_bytes() == 90 and await m.available_bytes() == 10
    assert await m.is_loaded("c") and not await m.is_loaded("b") and not await m.is_loaded("nobody")
    rows = sorted(await m.status(), key=lambda r: r.id)
    assert [(r.id, r.loaded, r.vram_estimate) for r in rows] == [("a", True, 40), ("b", False, 40), ("c", True, 50)]
    await m.unload("c")
    assert await m.used_bytes() == 40


async def test_errors_at_call_and_at_await():
    m = drovik.ModelManager()
    assert await m.available_bytes() == 2**64 - 1
    with pytest.raises(ValueError, match="^invalid input: model 'x' is not registered$"):
        await m.load("x")

    class NoUnload:
        def load(self):
            pass

    with pytest.raises(TypeError, match="must have a callable `unload` method"):
        m.register("n", NoUnload())
    with pytest.raises(TypeError, match="model.load must be callable"):
        m.register("n", type("X", (), {"load": 1, "unload": lambda self: None})())
    with pytest.raises(TypeError, match="callable `load` method"):
        m.register("n", object())
    assert await m.status() == []
    with pytest.raises(TypeError, match="id"):
        m.register(1, Plain("p", []))
    with pytest.raises(OverflowError):
        m.register("p", Plain("p", []), -1)

    class Failing:
        def load(self):
            raise ValueError("weights missing")

        def unload(self):
            pass

    await m.register("f", Failing())
    with pytest.raises(RuntimeError) as info:
        await m.load("f")
    assert str(info.value) == "LLM error: python_local_model error: ValueError: weights missing"
    assert not await m.is_loaded("f")

    small = drovik.ModelManager(budget_bytes=10)
    await small.register("big", Plain("big", []), 11)
    with pytest.raises(ValueError, match="requires 11 bytes but total budget is only 10 bytes"):
        await small.load("big")


@pytest.mark.parametrize(
    "kwargs,budget",
    [({"budget_gb": 24}, 25769803776), ({"budget_gb": 0.5, "budget_bytes": 1}, 536870912), ({"budget_gb": -1}, 0),
     ({"budget_bytes": 7}, 7), ({"budget_gb": float("nan")}, 0)],
)
async def test_budget_arguments(kwargs, budget):
    assert await drovik.ModelManager(**kwargs).available_bytes() == budget


def test_constructor_and_base_class_errors():
    with pytest.raises(OverflowError):
        drovik.ModelManager(budget_gb=1, budget_bytes=-1)
    with pytest.raises(TypeError, match="budget_gb"):
        drovik.ModelManager(budget_gb="lots")
    with pytest.raises(TypeError, match="budget_bytes"):
        drovik.ModelManager(budget_bytes=1.5)
    with pytest.raises(TypeError):
        drovik.ModelManager(budget_byts=1)
    with pytest.raises(TypeError):
        drovik.ModelManager(1)
    with pytest.raises(NotImplementedError, match=r"^subclass must override load\(\)$"):
        drovik.LocalModel().load()
    with pytest.raises(TypeError):
        drovik.ModelStatus()


async def test_subclass_overriding_only_load_and_unload():
    class Only(drovik.LocalModel):
        def load(self):
            pass

        def unload(self):
            pass

    m = drovik.ModelManager()
    await m.register("only", Only(), 5)
    await m.load("only")
    assert await m.is_loaded("only")
    status = [s for s in await m.status() if s.id == "only"][0]
    assert repr(status) == 'ModelStatus(id="only", loaded=true, vram_estimate=5)'


async def test_status_repr_escapes_the_id():
    m = drovik.ModelManager()
    await m.register('a"b', Plain("x", []))
    (row,) = await m.status()
    assert repr(row) == 'ModelStatus(id="a\\"b", loaded=false, vram_estimate=0)'


class Stubborn:
    """A model whose `load` and `unload` finish what they started even when cancelled, as a load that cannot be
    interrupted does; with `give_up` set, each one first gives up the manager call that is waiting on it and goes
    on once the cancellation has reached it."""

    def __init__(self):
        self.loaded = False
        self.give_up = None
        self.finished = asyncio.Event()

    async def _finish(self, loaded):
        if self.give_up:
            self.give_up()
            try:
                await asyncio.Event().wait()  # until the cancellation comes
            except asyncio.CancelledError:
                pass
        self.loaded = loaded
        self.finished.set()

    async def load(self):
        await self._finish(True)

    async def unload(self):
        await self._finish(False)


@pytest.mark.parametrize("case", ["load", "unload", "evicting load"])
async def test_a_call_that_finished_despite_the_cancellation_is_recorded(case):
    m = drovik.ModelManager(budget_bytes=10)
    model = Stubborn()
    await m.register("s", model, 10)
    if case != "load":
        await m.load("s")
    await m.register("other", Plain("other", []), 10)
    call = {"load": lambda: m.load("s"), "unload": lambda: m.unload("s"), "evicting load": lambda: m.load("other")}
    model.finished.clear()
    task = asyncio.ensure_future(call[case]())
    model.give_up = task.cancel
    with pytest.raises(asyncio.CancelledError):
        await task
    await model.finished.wait()
    # The manager's record follows the model once the abandoned call has come to rest, and its unload frees it.
    for _ in range(300):
        if await m.is_loaded("s") == model.loaded:
            break
        await asyncio.sleep(0.01)
    assert (await m.is_loaded("s"), model.loaded) == (case == "load",) * 2
    assert await m.used_bytes() == (10 if case == "load" else 0)
    model.give_up = None
    await m.unload("s")
    assert not model.loaded and not await m.is_loaded("s")


class Resident:
    """An async model that keeps the bytes of the loaded models of its group in `live`, and the largest sum seen."""

    def __init__(self, group, size):
        self.group, self.size, self.loads = group, size, 0

    async def load(self):
        self.loads += 1
        await asyncio.sleep(0)
        if self not in self.group["live"]:
            self.group["live"].add(self)
            self.group["peak"] = max(self.group["peak"], sum(m.size for m in self.group["live"]))

    async def unload(self):
        await asyncio.sleep(0)
        self.group["live"].discard(self)


# Loads asked for at the same time: ids (each model 40 bytes, budget 100), and how often each model is loaded.
TOGETHER = {
    "models that do not all fit": (["a", "b", "c", "d", "e", "f"], None),
    "one model asked for at once": (["a"] * 5, 1),
    "both": (["a", "b", "a", "c", "b", "a", "d"], None),
}


@pytest.mark.parametrize("ids, loads", list(TOGETHER.values()), ids=list(TOGETHER))
async def test_loads_running_together_stay_within_the_budget(ids, loads):
    for _ in range(5):
        group = {"live": set(), "peak": 0}
        m = drovik.ModelManager(budget_bytes=100)
        models = {i: Resident(group, 40) for i in set(ids)}
        for i, model in models.items():
            await m.register(i, model, 40)
        assert await asyncio.gather(*(m.load(i) for i in ids)) == [()] * len(ids)
        assert group["peak"] <= 100
        assert await m.used_bytes() == sum(model.size for model in group["live"]) <= 100
        if loads is not None:
            assert [model.loads for model in models.values()] == [loads] * len(models)


ENGINE_OBJECTS = {
    "LlamaCppProvider": (lambda: drovik.LlamaCppProvider(options=drovik.LlamaCppOptions(model_path="missing.gguf")),
                         "llamacpp error: llama.cpp model load failed: model file not found: missing.gguf"),
    "TensorLlmProvider": (lambda: drovik.TensorLlmProvider(options=drovik.TensorLlmOptions()),
                          "tensor-llm error: ggml-llm invalid options: model_id is required for engine init"),
    "WhisperCppProvider": (lambda: drovik.WhisperCppProvider(), "whispercpp error: whisper.cpp engine not available"),
    "MistralEngineProvider": (lambda: drovik.MistralEngineProvider(options=drovik.MistralEngineOptions(model_id="m")),
                              "mistral_engine error: mistral engine not available"),
}


@pytest.mark.parametrize("make, text", list(ENGINE_OBJECTS.values()), ids=list(ENGINE_OBJECTS))
async def test_a_local_engine_object_is_driven_through_its_engine(make, text):
    # A local engine's own class (no CompletionModel) registers its engine: the manager awaits the engine's load,
    # so a load that fails fails the manager's load, instead of a load left running unawaited taken for success.
    m = drovik.ModelManager()
    await m.register("engine", make(), vram_estimate_bytes=1)
    with pytest.raises(RuntimeError) as info:
        await m.load("engine")
    assert str(info.value).startswith("LLM error: " + text), str(info.value)
    assert await m.is_loaded("engine") is False and await m.used_bytes() == 0


class Forward(drovik.Middleware):
    async def apply(self, model, messages, options=None):
        return await model.complete(messages, options)


# Each way of wrapping a CompletionModel, and whether the result keeps the local engine's lifecycle: the wrapping
# methods and the middleware do; a fallback over several models and a wrapper class's as_model() do not, so they
# are plain CompletionModels whose load() fails with NotImplementedError when awaited.
WRAPPINGS = {
    "itself": (lambda m: m, True),
    "with_retry": (lambda m: m.with_retry(), True),
    "with_cache": (lambda m: m.with_cache(), True),
    "RetryMiddleware": (lambda m: drovik.RetryMiddleware().wrap(m), True),
    "CacheMiddleware": (lambda m: drovik.CacheMiddleware().wrap(m), True),
    "MiddlewareStack": (lambda m: drovik.MiddlewareStack().with_retry().layer(Forward()).apply(m), True),
    "wrap_with_tracing": (lambda m: drovik.wrap_with_tracing(m, "local"), True),
    "with_fallback": (lambda m: drovik.CompletionModel.with_fallback([m]), False),
    "RetryCompletionModel": (lambda m: drovik.RetryCompletionModel(m).as_model(), False),
    "CachedCompletionModel": (lambda m: drovik.CachedCompletionModel(m).as_model(), False),
    "FallbackModel": (lambda m: drovik.FallbackModel(m, m).as_model(), False),
    "UsageRecordingCompletionModel": (
        lambda m: drovik.UsageRecordingCompletionModel(m, drovik.NoopUsageEmitter(), "local").as_model(), False),
}


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    return write_tiny_llama(tmp_path_factory.mktemp("gguf") / "tiny.gguf")


@pytest.mark.parametrize("present", [True, False], ids=["file", "missing-file"])
@pytest.mark.parametrize("wrap, keeps_engine", list(WRAPPINGS.values()), ids=list(WRAPPINGS))
async def test_a_wrapped_local_engine_registered_with_the_manager(wrap, keeps_engine, present, tiny_model):
    # A wrapping that keeps the engine is driven through it (its load is awaited, so a failed one fails the
    # manager's load); one that does not is driven through its plain load(), whose future is dropped unawaited:
    # what that future fails with is never reported as an exception nobody retrieved.
    reports = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: reports.append(context["message"]))
    engine = drovik.CompletionModel.llama_cpp(
        options=drovik.LlamaCppOptions(model_path=str(tiny_model) if present else "missing.gguf"))
    m = drovik.ModelManager()
    await m.register("wrapped", wrap(engine))
    try:
        if keeps_engine and not present:
            with pytest.raises(RuntimeError, match="model file not found"):
                await m.load("wrapped")
        else:
            await m.load("wrapped")
        assert await m.is_loaded("wrapped") is (present or not keeps_engine)
        assert await engine.is_loaded() is (keeps_engine and present)
        await m.unload("wrapped")
        assert await engine.is_loaded() is False
    finally:
        await engine.unload()
    for _ in range(20):
        await asyncio.sleep(0)
        gc.collect()
    assert reports == []
