"""What the model calls of a run add to its `usage_total` and `cost_total_usd`: each call once, in the run (or
pipeline stage) it is made in, whatever wrappers it passes through; a response served from the response cache adds
nothing; a stream given up counts once, as it is given up. Against local servers speaking the services' formats."""

import asyncio
import contextvars
import gc

import pytest

from drovik import (
    AnthropicProvider,
    CacheConfig,
    CachedCompletionModel,
    ChatMessage,
    CompletionModel,
    EmbeddingModel,
    Event,
    FallbackModel,
    GeminiProvider,
    GroqProvider,
    InMemoryBackend,
    Memory,
    Middleware,
    MiddlewareStack,
    ParallelStage,
    PipelineBuilder,
    ProviderOptions,
    RetryCompletionModel,
    RetryConfig,
    Stage,
    StartEvent,
    StopEvent,
    ToolDef,
    UsageRecordingCompletionModel,
    UsageRecordingEmbeddingModel,
    Workflow,
    complete_batch,
    run_agent,
    step,
)
from mock_cloud import MockCloud, sse
from mock_openai import MockOpenAI, Reply, chat_body
from test_model_wrappers import Counting

# One call: 10 + 5 = 15 tokens of gpt-4.1 (2 and 8 USD per million tokens).
USAGE = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
COST = (10 * 2.0 + 5 * 8.0) / 1e6


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def chat_model(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url, model="gpt-4.1"))


def embedder(server):
    return EmbeddingModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url), dimensions=3)


def answer():
    return Reply.chat("hi", model="gpt-4.1", usage=dict(USAGE))


def tool_call_answer():
    body = chat_body("", model="gpt-4.1", finish="tool_calls", usage=dict(USAGE))
    body["choices"][0]["message"] = {"role": "assistant", "content": None, "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "t", "arguments": "{}"}}]}
    return Reply(kind="json", body=body)


def embedding_answer():
    return Reply(kind="json", body={"object": "list", "model": "text-embedding-3-small",
                                    "data": [{"object": "embedding", "index": 0, "embedding": [0.0, 0.5, 1.0]}],
                                    "usage": {"prompt_tokens": 4, "total_tokens": 4}})


def user(text="hi"):
    return [ChatMessage.user(text)]


async def collect(stream):
    async for _ in stream:
        pass


# Each case: (name, replies to queue, body(server, emitters, ctx) making the run's calls, tokens and cost the run
# counts, events each emitter receives). `emitters` is a list the body appends its Counting emitters to.

async def plain(srv, em, ctx):
    await chat_model(srv).complete(user())


async def recording(srv, em, ctx):
    em.append(Counting())
    model = UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai")
    await model.complete(user())
    await model.complete(user())


async def recording_with_the_run_id(srv, em, ctx):
    em.append(Counting())
    await UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai", run_id=ctx.run_id()).complete(user())


async def recording_twice_in_one_chain(srv, em, ctx):
    em.extend([Counting(), Counting()])
    inner = UsageRecordingCompletionModel(chat_model(srv), em[0], "inner").as_model()
    outer = RetryCompletionModel(UsageRecordingCompletionModel(inner, em[1], "outer").as_model(),
                                 RetryConfig(max_retries=0))
    await outer.complete(user())


async def recording_behind_fallback(srv, em, ctx):
    em.append(Counting())
    recorded = UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai").as_model()
    await FallbackModel(recorded, chat_model(srv)).complete(user())


async def recording_stream(srv, em, ctx):
    em.append(Counting())
    await collect(UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai").as_model().stream(user()))


async def recording_embedding(srv, em, ctx):
    em.append(Counting())
    await UsageRecordingEmbeddingModel(embedder(srv), em[-1], "openai").embed(["x"])


async def agent_over_recording(srv, em, ctx):
    em.append(Counting())
    model = UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai").as_model()
    tool = ToolDef(name="t", description="a tool", parameters={"type": "object", "properties": {}},
                   handler=lambda args: "done")
    await run_agent(model, user(), tools=[tool])


async def cache_miss_then_hit(srv, em, ctx):
    model = CachedCompletionModel(chat_model(srv), CacheConfig())
    first = await model.complete(user())
    again = await model.complete(user())
    # The hit still shows the usage it was cached with.
    assert again.metadata_extra.get("cache_hit") is True
    assert again.usage.total_tokens == first.usage.total_tokens == 15


class ListMetadata(CompletionModel):
    """A Python model whose replies carry metadata that is not a mapping, where no cache-hit mark fits."""

    async def complete(self, messages, options=None):
        return {"content": "hi", "model": "gpt-4.1", "tool_calls": [], "metadata": ["not", "a", "mapping"],
                "usage": dict(USAGE), "cost": COST}


async def cache_hit_of_a_reply_without_a_metadata_mapping(srv, em, ctx):
    model = CachedCompletionModel(ListMetadata(), CacheConfig())
    await model.complete(user())
    await model.complete(user())


async def recording_over_a_cache(srv, em, ctx):
    em.append(Counting())
    model = UsageRecordingCompletionModel(CachedCompletionModel(chat_model(srv), CacheConfig()).as_model(), em[-1],
                                          "openai")
    await model.complete(user())
    await model.complete(user())


async def cache_over_recording(srv, em, ctx):
    em.append(Counting())
    model = CachedCompletionModel(UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai").as_model(),
                                  CacheConfig())
    await model.complete(user())
    await model.complete(user())


class PassOn(Middleware):
    async def apply(self, model, messages, options=None):
        return await model.complete(messages, options)


class Rewrite(Middleware):
    """Hands back a reply of its own making, without the usage of the call it made."""

    async def apply(self, model, messages, options=None):
        resp = await model.complete(messages, options)
        return {"content": resp.content.upper(), "model": resp.model, "tool_calls": [], "metadata": {}}


async def python_layer_handing_the_reply_on(srv, em, ctx):
    em.append(Counting())
    inner = UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai").as_model()
    await MiddlewareStack().layer(PassOn()).apply(inner).complete(user())


async def python_layer_making_its_own_reply(srv, em, ctx):
    assert (await MiddlewareStack().layer(Rewrite()).apply(chat_model(srv)).complete(user())).content == "HI"


async def python_layer_streamed(srv, em, ctx):
    await collect(MiddlewareStack().layer(PassOn()).apply(chat_model(srv)).stream(user()))


# Python code below a counting wrapper that calls an inner model (counted there) and hands back a new reply of its
# own making with the usage of the inner reply: the call counts once. A Python model that reports usage of its own,
# calling no inner model, counts that once.

def usage_of(resp):
    u = resp.usage
    return {"prompt_tokens": u.prompt_tokens, "completion_tokens": u.completion_tokens, "total_tokens": u.total_tokens}


def rebuilt(resp):
    return {"content": resp.content.upper(), "model": resp.model, "tool_calls": [], "metadata": {},
            "usage": usage_of(resp), "cost": resp.cost}


OWN_USAGE = {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}


class RewriteWithUsage(Middleware):
    async def apply(self, model, messages, options=None):
        return rebuilt(await model.complete(messages, options))


class Rebuilding(CompletionModel):
    """Answers "own" itself, with usage of its own; anything else through the inner model, called from a task of
    its own, with a reply rebuilt from the inner one."""

    def __init__(self, inner):
        super().__init__(model_id="rebuilding")
        self.inner = inner

    async def complete(self, messages, options=None):
        await asyncio.sleep(0)
        if messages[-1].content == "own":
            return {"content": "own", "model": "own", "tool_calls": [], "metadata": {}, "usage": dict(OWN_USAGE)}
        if messages[-1].content == "look it up":
            # An embedding on the way to a reply of its own is no part of that reply's usage.
            await self.inner.embed(["x"])
            return {"content": "found", "model": "own", "tool_calls": [], "metadata": {}, "usage": dict(OWN_USAGE)}

        async def call():
            return await self.inner.complete(messages, options)

        return rebuilt(await asyncio.create_task(call()))

    async def stream(self, messages, options=None):
        yield {"delta": (await self.complete(messages, options))["content"]}


class RebuildingEmbedder(EmbeddingModel):
    """Embeds through the inner model with a rebuilt reply; without one, answers itself with usage of its own."""

    def __init__(self, inner=None):
        super().__init__(model_id="rebuilding", dimensions=64)
        self.inner = inner

    async def embed(self, texts):
        if self.inner is None:
            return {"embeddings": [[0.5] * 64 for _ in texts], "model": "own", "metadata": None,
                    "usage": {"prompt_tokens": 3, "completion_tokens": 0, "total_tokens": 3}}
        r = await self.inner.embed(texts)
        return {"embeddings": r.embeddings, "model": r.model, "usage": r.usage, "cost": r.cost, "metadata": None}


def wide_embedding_answer():
    body = embedding_answer().body
    body["data"][0]["embedding"] = [0.5] * 64
    return Reply(kind="json", body=body)


def retrying(model):
    return RetryCompletionModel(model, RetryConfig(max_retries=0))


async def layer_rebuilding_the_reply(srv, em, ctx):
    assert (await MiddlewareStack().layer(RewriteWithUsage()).apply(chat_model(srv)).complete(user())).content == "HI"


async def wrapper_over_a_rebuilding_model(srv, em, ctx):
    await retrying(Rebuilding(chat_model(srv))).complete(user())


async def agent_over_a_rebuilding_model(srv, em, ctx):
    await run_agent(Rebuilding(chat_model(srv)), user(), tools=[])


async def batches_over_a_rebuilding_model(srv, em, ctx):
    # Calls in flight at once, some counted below the model and some by their own usage, three times over.
    for _ in range(3):
        await complete_batch(Rebuilding(chat_model(srv)), [user("own" if i % 2 else "hi") for i in range(8)],
                             concurrency=8)


async def both_kinds_at_once(srv, em, ctx):
    model = retrying(Rebuilding(chat_model(srv)))
    await asyncio.gather(*[model.complete(user(t)) for t in ["hi", "own", "own", "hi"] * 2])


async def cache_over_a_rebuilding_model(srv, em, ctx):
    model = CachedCompletionModel(Rebuilding(chat_model(srv)), CacheConfig())
    await model.complete(user())
    await model.complete(user())


async def cache_hit_below_a_rebuilding_model(srv, em, ctx):
    cached = CachedCompletionModel(chat_model(srv), CacheConfig())
    await cached.complete(user())
    await retrying(Rebuilding(cached)).complete(user())


async def stream_of_a_rebuilding_model(srv, em, ctx):
    await collect(retrying(Rebuilding(chat_model(srv))).stream(user()))


async def model_with_usage_of_its_own(srv, em, ctx):
    await retrying(Rebuilding(chat_model(srv))).complete(user("own"))


async def model_embedding_on_the_way_to_its_own_reply(srv, em, ctx):
    await retrying(Rebuilding(embedder(srv))).complete(user("look it up"))


async def memory_over_a_rebuilding_embedder(srv, em, ctx):
    await Memory(RebuildingEmbedder(EmbeddingModel.openai(options=ProviderOptions(
        api_key="sk-test", base_url=srv.url), dimensions=64)), InMemoryBackend()).add("d", "x")


async def memory_over_an_embedder_with_usage_of_its_own(srv, em, ctx):
    await Memory(RebuildingEmbedder(), InMemoryBackend()).add("d", "x")


def provider_options(server):
    return ProviderOptions(api_key="sk-test", base_url=server.url, model="gpt-4.1")


async def provider_class(srv, em, ctx):
    await GroqProvider(options=provider_options(srv)).complete(user())


async def provider_class_with_its_retry(srv, em, ctx):
    provider = GroqProvider(options=provider_options(srv)).with_retry_config(RetryConfig(initial_delay_ms=1))
    await provider.complete(user())


async def provider_class_stream(srv, em, ctx):
    await collect(GroqProvider(options=provider_options(srv)).stream(user()))


async def to_the_finish_reason(stream):
    async for chunk in stream:
        if chunk.get("finish_reason"):
            break


async def stream_read_to_its_finish_reason(srv, em, ctx):
    await to_the_finish_reason(chat_model(srv).stream(user()))


async def wrapped_stream_read_to_its_finish_reason(srv, em, ctx):
    em.append(Counting())
    recorded = UsageRecordingCompletionModel(chat_model(srv), em[-1], "openai").as_model()
    await to_the_finish_reason(FallbackModel(retrying(recorded).as_model(), chat_model(srv)).stream(user()))


async def provider_class_stream_read_to_its_finish_reason(srv, em, ctx):
    await to_the_finish_reason(GroqProvider(options=provider_options(srv)).stream(user()))


class Relaying(CompletionModel):
    """A Python model whose stream yields the chunks of the inner model's stream as they come."""

    def __init__(self, inner):
        super().__init__(model_id="relaying")
        self.inner = inner

    async def stream(self, messages, on_chunk=None, options=None):
        async for chunk in self.inner.stream(messages, options=options):
            yield chunk


async def relayed_stream_read_to_its_finish_reason(srv, em, ctx):
    await to_the_finish_reason(retrying(Relaying(chat_model(srv))).stream(user()))


async def relayed_stream_behind_a_fallback_read_to_its_finish_reason(srv, em, ctx):
    await to_the_finish_reason(CompletionModel.with_fallback([Relaying(chat_model(srv))]).stream(user()))


async def relayed_stream_read_to_its_finish_reason_by_a_callback(srv, em, ctx):
    def stop_at_the_finish(chunk):
        if chunk.get("finish_reason"):
            raise LookupError("enough")

    with pytest.raises(LookupError):
        await retrying(Relaying(chat_model(srv))).stream(user(), on_chunk=stop_at_the_finish)


STREAM_COST = (4 * 2.0 + 2 * 8.0) / 1e6

CASES = [
    ("plain", [answer()], plain, 15, COST, []),
    ("provider class", [answer()], provider_class, 15, COST, []),
    ("provider class retrying by its own setting", [Reply.error(500), answer()], provider_class_with_its_retry, 15,
     COST, []),
    ("provider class, stream", [Reply.stream(["a", "b"])], provider_class_stream, 6, (4 * 2.0 + 2 * 8.0) / 1e6, []),
    ("recording wrapper", [answer(), answer()], recording, 30, 2 * COST, [2]),
    ("recording wrapper given the run's id", [answer()], recording_with_the_run_id, 15, COST, [1]),
    ("two recording wrappers in one chain", [answer()], recording_twice_in_one_chain, 15, COST, [1, 1]),
    ("recording wrapper behind a fallback", [answer()], recording_behind_fallback, 15, COST, [1]),
    ("recording wrapper, stream", [Reply.stream(["a", "b"])], recording_stream, 6, (4 * 2.0 + 2 * 8.0) / 1e6, [1]),
    # The usage chunk comes after the one with the finish reason: a reader that stops there still counts it.
    ("stream read to its finish reason", [Reply.stream(["a", "b"])], stream_read_to_its_finish_reason, 6,
     STREAM_COST, []),
    ("wrapped stream read to its finish reason", [Reply.stream(["a", "b"])],
     wrapped_stream_read_to_its_finish_reason, 6, STREAM_COST, [1]),
    ("provider class, stream read to its finish reason", [Reply.stream(["a", "b"])],
     provider_class_stream_read_to_its_finish_reason, 6, STREAM_COST, []),
    # A Python model's stream left where it stands closes the inner stream it reads at once: that stream counts
    # while the run still takes it, although the step returns right away.
    ("python model's relayed stream read to its finish reason", [Reply.stream(["a", "b"])],
     relayed_stream_read_to_its_finish_reason, 6, STREAM_COST, []),
    ("python model's relayed stream behind a fallback read to its finish reason", [Reply.stream(["a", "b"])],
     relayed_stream_behind_a_fallback_read_to_its_finish_reason, 6, STREAM_COST, []),
    ("python model's relayed stream left by its callback at the finish reason", [Reply.stream(["a", "b"])],
     relayed_stream_read_to_its_finish_reason_by_a_callback, 6, STREAM_COST, []),
    ("embedding recording wrapper", [embedding_answer()], recording_embedding, 4, None, [1]),
    ("agent over a recording wrapper", [tool_call_answer(), answer()], agent_over_recording, 30, 2 * COST, [2]),
    ("cache miss, then hit", [answer()], cache_miss_then_hit, 15, COST, []),
    ("cache hit of a reply without a metadata mapping", [], cache_hit_of_a_reply_without_a_metadata_mapping, 15,
     COST, []),
    ("recording wrapper over a cache", [answer()], recording_over_a_cache, 15, COST, [2]),
    ("cache over a recording wrapper", [answer()], cache_over_recording, 15, COST, [1]),
    ("python layer handing the reply on", [answer()], python_layer_handing_the_reply_on, 15, COST, [1]),
    ("python layer making its own reply", [answer()], python_layer_making_its_own_reply, 15, COST, []),
    # A layer passes a stream through unchanged: the inner model's stream counts once.
    ("python layer, stream", [Reply.stream(["a", "b"])], python_layer_streamed, 6, (4 * 2.0 + 2 * 8.0) / 1e6, []),
    ("python layer rebuilding the reply", [answer()], layer_rebuilding_the_reply, 15, COST, []),
    ("wrapper over a python model rebuilding the reply", [answer()], wrapper_over_a_rebuilding_model, 15, COST, []),
    ("agent over a python model rebuilding the reply", [answer()], agent_over_a_rebuilding_model, 15, COST, []),
    ("batches over a python model, rebuilt and own replies", [answer() for _ in range(12)],
     batches_over_a_rebuilding_model, 12 * 15 + 12 * 2, 12 * COST, []),
    ("rebuilt and own replies at once", [answer() for _ in range(4)], both_kinds_at_once, 4 * 15 + 4 * 2, 4 * COST,
     []),
    ("cache over a python model rebuilding the reply", [answer()], cache_over_a_rebuilding_model, 15, COST, []),
    ("cache hit below a python model rebuilding the reply", [answer()], cache_hit_below_a_rebuilding_model, 15, COST,
     []),
    ("stream of a python model over an inner call", [answer()], stream_of_a_rebuilding_model, 15, COST, []),
    ("python model with usage of its own", [], model_with_usage_of_its_own, 2, None, []),
    ("python model embedding on the way to its own reply", [embedding_answer()],
     model_embedding_on_the_way_to_its_own_reply, 4 + 2, None, []),
    ("memory over a python embedder rebuilding the reply", [wide_embedding_answer()],
     memory_over_a_rebuilding_embedder, 4, None, []),
    ("memory over a python embedder with usage of its own", [], memory_over_an_embedder_with_usage_of_its_own, 3,
     None, []),
]


@pytest.mark.parametrize("name, replies, body, tokens, cost, emitted", CASES, ids=[c[0] for c in CASES])
async def test_each_call_counts_once_in_the_run_it_is_made_in(srv, name, replies, body, tokens, cost, emitted):
    srv.push(*replies)
    emitters = []

    @step
    async def calls(ctx, ev: StartEvent) -> StopEvent:
        await body(srv, emitters, ctx)
        return StopEvent(result="ok")

    result = await (await Workflow("w", [calls]).run()).result()
    assert result.usage_total.total_tokens == tokens
    if cost is None:
        assert result.cost_total_usd == 0.0
    else:
        assert result.cost_total_usd == pytest.approx(cost)
    # Every wrapper's own emitter still sees each call that passed through it.
    assert [len(e.events) for e in emitters] == emitted


class MarkedHit(CompletionModel):
    """A Python cache layer of its own: the second identical call answers with the first reply, marked as a hit."""

    def __init__(self, inner):
        super().__init__(model_id="marked")
        self.inner, self.kept = inner, None

    async def complete(self, messages, options=None):
        if self.kept is None:
            self.kept = await self.inner.complete(messages, options)
            return self.kept
        return {"content": self.kept.content, "model": self.kept.model, "tool_calls": [],
                "metadata": {"cache_hit": True}, "usage": usage_of(self.kept), "cost": 0.0}


# A recording wrapper over a cache, however the cache is reached: the miss is recorded with its usage and cost, the
# hit with zero counters and no cost (it spent nothing), so that the emitter's sums are what the calls spent.
RECORDED_OVER_A_CACHE = {
    "cache class": lambda srv: CachedCompletionModel(chat_model(srv), CacheConfig()).as_model(),
    "middleware stack's cache": lambda srv: MiddlewareStack().with_cache().apply(chat_model(srv)),
    "cache behind a retry": lambda srv: retrying(CachedCompletionModel(chat_model(srv), CacheConfig()).as_model())
    .as_model(),
    "python model marking its hit": lambda srv: MarkedHit(chat_model(srv)),
}


@pytest.mark.parametrize("in_a_step", [False, True], ids=["outside a run", "in a step"])
@pytest.mark.parametrize("cache", list(RECORDED_OVER_A_CACHE))
async def test_a_recording_wrapper_records_a_cache_hit_as_spending_nothing(srv, cache, in_a_step):
    srv.push(answer())
    em = Counting()
    model = UsageRecordingCompletionModel(RECORDED_OVER_A_CACHE[cache](srv), em, "openai")

    async def calls():
        first, again = await model.complete(user()), await model.complete(user())
        assert again.metadata_extra.get("cache_hit") is True and again.usage.total_tokens == 15

    if in_a_step:
        @step
        async def call(ctx, ev: StartEvent) -> StopEvent:
            await calls()
            return StopEvent(result="ok")

        result = await (await Workflow("w", [call]).run()).result()
        assert (result.usage_total.total_tokens, result.cost_total_usd) == (15, pytest.approx(COST))
    else:
        await calls()
    recorded = [(e.prompt_tokens, e.completion_tokens, e.total_tokens, e.cost_usd) for e in em.events]
    assert recorded == [(10, 5, 15, pytest.approx(COST)), (0, 0, 0, 0.0)]
    assert [e.model for e in em.events] == [model.model_id] * 2


class Lingering(CompletionModel):
    """A relaying stream whose way out awaits: the rest of its closing runs on the loop."""

    def __init__(self, inner, closed):
        super().__init__(model_id="lingering")
        self.inner, self.closed = inner, closed

    async def stream(self, messages, on_chunk=None, options=None):
        try:
            async for chunk in self.inner.stream(messages, options=options):
                yield chunk
        finally:
            await asyncio.sleep(0.01)
            self.closed.set()


@pytest.mark.parametrize("left", ["in part", "at the finish reason", "at its end"])
async def test_a_relayed_stream_publishes_one_usage_event(srv, left):
    """However far a Python model's relayed stream is read in a step, the run's stream carries one usage event for
    the call, under the inner model, with what the service reported by then."""
    srv.push(Reply.stream(["a", "b"]))
    model = retrying(Relaying(chat_model(srv)))

    @step
    async def calls(ctx, ev: StartEvent) -> StopEvent:
        async for chunk in model.stream(user()):
            if left == "in part" or (left == "at the finish reason" and chunk.get("finish_reason")):
                break
        return StopEvent(result="ok")

    handler = await Workflow("w", [calls]).run()
    usage = [(e.model, e.total_tokens) async for e in handler.stream_events() if hasattr(e, "total_tokens")]
    result = await handler.result()
    tokens = 0 if left == "in part" else 6
    assert usage == [("gpt-4.1", tokens)]
    assert result.usage_total.total_tokens == tokens



async def test_a_relayed_stream_left_by_an_exception_raises_that_exception(srv):
    """The stream goes while the reader's exception propagates out of `async for`: that exception is what the step
    (and, outside a run, the caller) raises."""
    model = retrying(Relaying(chat_model(srv)))

    @step
    async def calls(ctx, ev: StartEvent) -> StopEvent:
        async for chunk in model.stream(user()):
            raise LookupError("the reader's own")
        return StopEvent(result="ok")

    for _ in range(3):
        srv.push(Reply.stream(["a", "b"]))
        with pytest.raises(RuntimeError, match="LookupError: the reader's own"):
            await (await Workflow("w", [calls]).run()).result()
    srv.push(Reply.stream(["a", "b"]))
    with pytest.raises(LookupError, match="the reader's own"):
        async for chunk in model.stream(user()):
            raise LookupError("the reader's own")


async def test_a_relayed_stream_left_in_a_step_finishes_a_way_out_that_awaits(srv):
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda loop, context: reported.append(context))
    closed = asyncio.Event()
    srv.push(Reply.stream(["a", "b"]))
    model = retrying(Lingering(chat_model(srv), closed))

    @step
    async def calls(ctx, ev: StartEvent) -> StopEvent:
        async for chunk in model.stream(user()):
            break
        return StopEvent(result="ok")

    try:
        assert (await (await Workflow("w", [calls]).run()).result()).result == "ok"
        await asyncio.wait_for(closed.wait(), 10)
    finally:
        loop.set_exception_handler(None)
    assert reported == []


async def test_a_plain_step_counts_its_calls_too(srv):
    srv.push(answer())
    em = Counting()
    model = UsageRecordingCompletionModel(chat_model(srv), em, "openai")

    @step
    def calls(ctx, ev: StartEvent) -> StopEvent:
        # The call goes to the run's loop and the step waits for it.
        async def call():
            return await model.complete(user())

        return StopEvent(result=asyncio.run_coroutine_threadsafe(call(), loop).result(timeout=30).content)

    loop = asyncio.get_running_loop()
    result = await (await Workflow("w", [calls]).run()).result()
    assert result.result == "hi"
    assert (result.usage_total.total_tokens, len(em.events)) == (15, 1)
    assert result.cost_total_usd == pytest.approx(COST)


async def test_a_call_outside_the_run_counts_in_none_of_it(srv):
    # A call the program makes while the run waits, through a wrapper given the run's id, is not the run's call: it
    # reaches the wrapper's emitter with that id only.
    srv.push(answer())
    em = Counting()
    started, release = asyncio.Event(), asyncio.Event()
    ids = []

    @step
    async def wait(ctx, ev: StartEvent) -> StopEvent:
        ids.append(ctx.run_id())
        started.set()
        await release.wait()
        return StopEvent(result="ok")

    handler = await Workflow("w", [wait]).run()
    await started.wait()
    await UsageRecordingCompletionModel(chat_model(srv), em, "openai", run_id=ids[0]).complete(user())
    release.set()
    result = await handler.result()
    assert (result.usage_total.total_tokens, result.cost_total_usd) == (0, 0.0)
    assert [e.run_id for e in em.events] == ids


def calling_workflow(srv, name, wrap):
    @step
    async def call(ctx, ev: StartEvent) -> StopEvent:
        await wrap(chat_model(srv)).complete(user())
        return StopEvent(result=name)

    return Workflow(name, [call])


@pytest.mark.parametrize("wrapped", [False, True], ids=["plain", "recording wrapper"])
async def test_pipeline_stages_count_every_branch(srv, wrapped):
    # One sequential stage, then two parallel branches, each making one call, run many times over: every branch's
    # usage reaches its stage however the branches' calls and ends interleave.
    em = Counting()

    def wrap(m):
        return UsageRecordingCompletionModel(m, em, "openai") if wrapped else m

    runs = 40
    srv.push(*[answer() for _ in range(3 * runs)])
    pipeline = (PipelineBuilder("p")
                .stage(Stage("first", calling_workflow(srv, "first", wrap)))
                .parallel(ParallelStage("both", [Stage("x", calling_workflow(srv, "x", wrap)),
                                                 Stage("y", calling_workflow(srv, "y", wrap))]))
                .build())
    totals = []
    for _ in range(runs):
        r = await (await pipeline.start()).result()
        totals.append((r.usage_total.total_tokens, [s.usage.total_tokens for s in r.stage_results]))
    assert totals == [(45, [15, 30])] * runs
    assert r.cost_total_usd == pytest.approx(3 * COST)
    assert len(em.events) == (3 * runs if wrapped else 0)


async def test_parallel_branches_do_not_share_their_context():
    # The steps of both branches start from the context the pipeline was started in, but a value one branch's step
    # sets is not what the other branch's step reads, however their awaits interleave (the run a model call counts
    # in is told by such a value).
    var = contextvars.ContextVar("branch")
    arrived = []
    both = asyncio.Event()

    def branch(name):
        @step
        async def mark(ctx, ev: StartEvent) -> StopEvent:
            var.set(name)
            arrived.append(name)
            if len(arrived) == 2:
                both.set()
            await both.wait()
            return StopEvent(result=var.get())

        return Workflow(name, [mark])

    pipeline = (PipelineBuilder("p")
                .parallel(ParallelStage("both", [Stage("x", branch("x")), Stage("y", branch("y"))]))
                .build())
    result = await (await pipeline.start()).result()
    assert result.final_output == {"x": "x", "y": "y"}


# A stream whose reader is cut off by the end of its run while the stream waits for more: the service has sent its
# chunks, the finish reason and the usage chunk, then holds the connection open. The reader's frame stays alive in
# a cycle with its cancellation's traceback until the garbage collector runs, so the stream is not let go before
# the run's totals are read.
CUT_OFF_STREAMS = {
    "plain": chat_model,
    "provider class": lambda srv: GroqProvider(options=provider_options(srv)),
    "retry wrapper": lambda srv: retrying(chat_model(srv)),
    "fallback": lambda srv: FallbackModel(chat_model(srv), chat_model(srv)),
    "recording wrapper": lambda srv: UsageRecordingCompletionModel(chat_model(srv), Counting(), "openai").as_model(),
    "python layer": lambda srv: MiddlewareStack().layer(PassOn()).apply(chat_model(srv)),
    "python relay": lambda srv: retrying(Relaying(chat_model(srv))),
}


@pytest.mark.parametrize("end", ["another step's stop event", "abort", "time limit"])
@pytest.mark.parametrize("model", list(CUT_OFF_STREAMS))
async def test_a_stream_cut_off_by_the_end_of_its_run_counts_what_its_service_reported(srv, model, end):
    class Go(Event):
        pass

    for _ in range(2):
        srv.push(Reply.stream(["a", "b"], hold=True))
        streaming = CUT_OFF_STREAMS[model](srv)
        finished = asyncio.Event()

        @step
        async def start(ctx, ev: StartEvent) -> Go:
            ctx.send_event(Go())
            await finished.wait()
            if end == "another step's stop event":
                return StopEvent(result="start")
            await asyncio.Event().wait()

        @step
        async def read(ctx, ev: Go) -> StopEvent:
            async for chunk in streaming.stream(user()):
                if chunk.get("finish_reason"):
                    finished.set()
            return StopEvent(result="read")

        gc.disable()
        try:
            handler = await Workflow("w", [start, read], timeout=0.5 if end == "time limit" else 30).run()
            if end == "abort":
                await finished.wait()
                await handler.abort()
            usage = [e.total_tokens async for e in handler.stream_events() if hasattr(e, "total_tokens")]
            assert usage == [6], usage  # one usage event for the call
            # The totals once the run's stream has ended, and those its result hands out.
            totals = ((await handler.usage_total()).total_tokens, await handler.cost_total_usd())
            if end == "another step's stop event":
                result = await handler.result()
                assert (result.result, result.usage_total.total_tokens) == ("start", 6)
            else:
                with pytest.raises((RuntimeError, TimeoutError)):
                    await handler.result()
        finally:
            gc.enable()
            gc.collect()
        assert totals[0] == 6 and totals[1] == pytest.approx(STREAM_COST), totals


@pytest.mark.parametrize("end", ["another step's stop event", "abort", "time limit"])
@pytest.mark.parametrize("model", [m for m in CUT_OFF_STREAMS if m != "provider class"])
async def test_a_stream_given_up_in_a_step_that_carries_on_counts_once_at_once(srv, model, end):
    """A step cancels the task that streams through a callback once the service has reported its usage, then
    carries on: the call counts once, and the run's end counts nothing more."""
    class Go(Event):
        pass

    for _ in range(3):  # the inner call's count and the outer one's race
        srv.push(Reply.stream(["a", "b"], hold=True))
        streaming = CUT_OFF_STREAMS[model](srv)
        loop = asyncio.get_running_loop()
        finished, carried = asyncio.Event(), asyncio.Event()

        @step
        async def start(ctx, ev: StartEvent) -> Go:
            ctx.send_event(Go())
            await carried.wait()
            await asyncio.Event().wait()

        @step
        async def read(ctx, ev: Go) -> StopEvent:
            def on_chunk(chunk):
                if chunk.get("finish_reason"):
                    loop.call_soon_threadsafe(finished.set)

            task = asyncio.ensure_future(streaming.stream(user(), on_chunk))
            await finished.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            carried.set()
            if end == "another step's stop event":
                return StopEvent(result="read")
            await asyncio.Event().wait()

        gc.disable()
        try:
            handler = await Workflow("w", [start, read], timeout=1.0 if end == "time limit" else 30).run()
            await carried.wait()
            if end == "abort":
                await handler.abort()
            usage = [e.total_tokens async for e in handler.stream_events() if hasattr(e, "total_tokens")]
            total = (await handler.usage_total()).total_tokens
        finally:
            gc.enable()
            gc.collect()
        assert (usage, total) == ([6], 6)


# ---- streams given up ---------------------------------------------------------------------------------------

@pytest.fixture
def cloud():
    with MockCloud() as s:
        yield s


# What the services send of a call, up to and with the chunk that reports its usage and the one with its finish
# reason; the service then holds the connection open: the stream never ends by itself. Each gives the tokens that
# the call spent.
def held_openai(srv, cloud):
    srv.push(Reply.stream(["a", "b"], hold=True))
    return 6


def held_anthropic(srv, cloud):
    reply = sse({"type": "message_start", "message": {"model": "claude-mock",
                                                      "usage": {"input_tokens": 11, "output_tokens": 1}}},
                {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hi"}},
                {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 4}})
    reply.hold = True
    cloud.push(reply)
    return 15


def held_gemini(srv, cloud):
    reply = sse({"candidates": [{"content": {"parts": [{"text": "hi"}]}}]},
                {"candidates": [{"finishReason": "STOP"}],
                 "usageMetadata": {"promptTokenCount": 11, "candidatesTokenCount": 4, "totalTokenCount": 15}})
    reply.hold = True
    cloud.push(reply)
    return 15


def cloud_options(cloud, path):
    return ProviderOptions(api_key="k", base_url=cloud.root + path)


# Every way a stream reaches its reader: (what the service sends, the model, whether it takes a callback).
GIVEN_UP_STREAMS = {
    "openai": (held_openai, lambda srv, cloud: chat_model(srv), True),
    "anthropic": (held_anthropic, lambda srv, cloud: CompletionModel.anthropic(options=cloud_options(cloud, "/v1")),
                  True),
    "gemini": (held_gemini, lambda srv, cloud: CompletionModel.gemini(options=cloud_options(cloud, "/v1beta")), True),
    "provider class": (held_openai, lambda srv, cloud: GroqProvider(options=provider_options(srv)), False),
    "anthropic provider class": (held_anthropic, lambda srv, cloud: AnthropicProvider(
        options=cloud_options(cloud, "/v1")), False),
    "gemini provider class": (held_gemini, lambda srv, cloud: GeminiProvider(options=cloud_options(cloud, "/v1beta")),
                              False),
    "retry wrapper": (held_openai, lambda srv, cloud: retrying(chat_model(srv)), True),
    "fallback": (held_gemini, lambda srv, cloud: FallbackModel(
        CompletionModel.gemini(options=cloud_options(cloud, "/v1beta")), chat_model(srv)), True),
    "cache": (held_anthropic, lambda srv, cloud: CachedCompletionModel(
        CompletionModel.anthropic(options=cloud_options(cloud, "/v1")), CacheConfig()), True),
    "recording wrapper": (held_openai, lambda srv, cloud: UsageRecordingCompletionModel(
        chat_model(srv), Counting(), "openai").as_model(), True),
    "python layer": (held_openai, lambda srv, cloud: MiddlewareStack().layer(PassOn()).apply(chat_model(srv)), True),
    "python relay": (held_openai, lambda srv, cloud: retrying(Relaying(chat_model(srv))), True),
    "python relay of a cloud stream": (held_anthropic, lambda srv, cloud: retrying(Relaying(
        CompletionModel.anthropic(options=cloud_options(cloud, "/v1")))), True),
}


def at_finish(chunk):
    return bool(chunk.get("finish_reason"))


async def cancel_and_wait(task):
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def callback_cancelled(model):
    loop = asyncio.get_running_loop()
    finished = asyncio.Event()

    def on_chunk(chunk):
        if at_finish(chunk):
            loop.call_soon_threadsafe(finished.set)

    async def read():
        await model.stream(user(), on_chunk)

    task = asyncio.ensure_future(read())
    await finished.wait()
    await cancel_and_wait(task)


async def reader_cancelled(model):
    # Cancelled while it waits for the chunk after the finish reason: the read under way holds the stream on.
    finished = asyncio.Event()

    async def read():
        async for chunk in model.stream(user()):
            if at_finish(chunk):
                finished.set()

    task = asyncio.ensure_future(read())
    await finished.wait()
    await cancel_and_wait(task)


async def left_by_break(model):
    async for chunk in model.stream(user()):
        if at_finish(chunk):
            break


async def generator_closed(model):
    async def relay():
        async for chunk in model.stream(user()):
            yield chunk

    chunks = relay()
    async for chunk in chunks:
        if at_finish(chunk):
            break
    await chunks.aclose()


GIVING_UP = {"callback's awaitable cancelled": callback_cancelled, "reader cancelled": reader_cancelled,
             "left by break": left_by_break, "reading generator closed": generator_closed}


async def usage_around_the_marker(read):
    """The run of the one step `read`, with gc off: the usage events and the "given up" marker its stream shows, in
    their order, and the run's total tokens."""
    gc.disable()
    try:
        handler = await Workflow("w", [read], timeout=30).run()
        seen = [e.total_tokens if hasattr(e, "total_tokens") else "given up"
                async for e in handler.stream_events() if hasattr(e, "total_tokens") or hasattr(e, "given_up")]
        result = await handler.result()
    finally:
        gc.enable()
        gc.collect()
    return seen, result.usage_total.total_tokens


@pytest.mark.parametrize("model, how", [(m, h) for m in GIVEN_UP_STREAMS for h in GIVING_UP
                                        if GIVEN_UP_STREAMS[m][2] or h != "callback's awaitable cancelled"])
async def test_a_stream_given_up_counts_once_before_its_reader_goes_on(srv, cloud, model, how):
    """A step gives up a stream once the service has reported the call's usage, the service holding the connection
    open, then carries on: the call counts once, what the service reported, before anything the step does next; the
    run's end counts nothing more, though what the step let go lingers until the garbage collector runs."""
    serve, make, _ = GIVEN_UP_STREAMS[model]
    for _ in range(2):
        tokens = serve(srv, cloud)
        streaming = make(srv, cloud)

        @step
        async def read(ctx, ev: StartEvent) -> StopEvent:
            await GIVING_UP[how](streaming)
            ctx.write_event_to_stream(Event("note", given_up=True))
            return StopEvent(result="read")

        assert await usage_around_the_marker(read) == ([tokens, "given up"], tokens)


class Joining(CompletionModel):
    """A Python model whose reply joins the chunks of the inner model's stream."""

    def __init__(self, inner, finished):
        super().__init__(model_id="joining")
        self.inner, self.finished = inner, finished

    async def complete(self, messages, options=None):
        text = ""
        async for chunk in self.inner.stream(messages, options=options):
            text += chunk.get("delta") or ""
            if at_finish(chunk):
                self.finished.set()
        return {"content": text, "model": "joining", "tool_calls": [], "metadata": {}}


async def test_a_call_given_up_while_its_python_model_reads_a_stream_counts_that_stream_once_at_once(srv):
    """The call's Python code still holds the inner stream open when the step gives the call up: the inner call
    counts then, once, and the call around it nothing."""
    for _ in range(2):
        srv.push(Reply.stream(["a", "b"], hold=True))

        @step
        async def read(ctx, ev: StartEvent) -> StopEvent:
            finished = asyncio.Event()
            model = retrying(Joining(chat_model(srv), finished))

            async def call():
                await model.complete(user())

            task = asyncio.ensure_future(call())
            await finished.wait()
            await cancel_and_wait(task)
            ctx.write_event_to_stream(Event("note", given_up=True))
            return StopEvent(result="read")

        assert await usage_around_the_marker(read) == ([6, "given up"], 6)
