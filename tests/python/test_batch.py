"""complete_batch, BatchConfig and BatchResult: outcomes in their slots, totals over the successes, the bound on
requests in flight, options applied to every request, and the argument errors."""
import asyncio

import pytest

from drovik import BatchConfig, ChatMessage, CompletionModel, CompletionOptions, ProviderOptions, complete_batch
from mock_openai import MockOpenAI, Reply


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


class Counting(CompletionModel):
    """Answers after a short sleep; records the largest number of calls in flight and the order of starts."""

    def __init__(self, cost=0.001, metadata=None):
        super().__init__()
        self.metadata = {} if metadata is None else metadata
        self.in_flight = 0
        self.peak = 0
        self.started = []
        self.cost = cost

    async def complete(self, messages, options=None):
        text = messages[0].content
        self.started.append(text)
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        await asyncio.sleep(0.01)
        self.in_flight -= 1
        if text == "fail":
            raise ValueError("no answer for fail")
        out = {"content": "re: " + text, "model": "m", "tool_calls": [], "metadata": self.metadata}
        if self.cost is not None:
            out |= {"cost": self.cost, "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}
        return out


def convo(text):
    return [ChatMessage.user(text)]


async def test_outcomes_stay_in_their_slots(srv):
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=srv.url, model="gpt-mock"))
    srv.push(Reply.chat("first"))
    srv.push(Reply.error(400, "refused"))
    srv.push(Reply.chat("third"))
    result = await complete_batch(model, [convo("a"), convo("b"), convo("c")], concurrency=1,
                                  options=CompletionOptions(temperature=0.25, max_tokens=7))
    assert [r.content if r else None for r in result.responses] == ["first", None, "third"]
    assert result.errors[0] is None and result.errors[2] is None and "refused" in result.errors[1]
    assert (len(result), result.success_count, result.failure_count) == (3, 2, 1)
    assert result.total_usage.total_tokens == 14
    assert result.total_cost is None
    assert repr(result) == "BatchResult(total=3, succeeded=2, failed=1, cost=None)"
    bodies = [r["body"] for r in srv.requests]
    assert [b["messages"][0]["content"] for b in bodies] == ["a", "b", "c"]
    assert all(b["temperature"] == 0.25 and b.get("max_tokens", b.get("max_completion_tokens")) == 7 for b in bodies)


async def test_totals_and_counts():
    model = Counting()
    result = await complete_batch(model, [convo("a"), convo("fail"), convo("b")])
    assert result.total_cost == pytest.approx(0.002)
    assert result.total_usage.prompt_tokens == 2
    assert result.errors[1].endswith("ValueError: no answer for fail")
    assert repr(result) == "BatchResult(total=3, succeeded=2, failed=1, cost=Some(0.002))"

    failed = await complete_batch(model, [convo("fail"), convo("fail")])
    assert (failed.total_cost, failed.total_usage, failed.failure_count) == (None, None, 2)

    free = await complete_batch(Counting(cost=0.0), [convo("a")])
    assert free.total_cost == 0.0
    assert (await complete_batch(Counting(cost=None), [convo("a")])).total_cost is None

    empty = await complete_batch(model, [])
    assert (len(empty), empty.responses, empty.errors, empty.total_cost, empty.total_usage) == (0, [], [], None, None)
    assert (empty.success_count, empty.failure_count) == (0, 0)


@pytest.mark.parametrize("kwargs, peak", [
    (dict(concurrency=1), 1),
    (dict(config=BatchConfig(concurrency=2), concurrency=10), 2),
    (dict(), 5),
    (dict(concurrency=2**62), 5),  # beyond any semaphore: no bound
])
async def test_concurrency_bound(kwargs, peak):
    model = Counting()
    texts = [str(i) for i in range(5)]
    result = await complete_batch(model, [convo(t) for t in texts], **kwargs)
    assert result.success_count == 5
    assert model.peak == peak
    assert model.started == texts


async def test_argument_errors_and_config():
    model = Counting()
    cases = [
        ((model, "abc"), {}, TypeError, "requests"),
        ((model, 5), {}, TypeError, "Sequence"),
        ((model, [["x"]]), {}, TypeError, "requests"),
        ((model, [convo("a")]), dict(concurrency=None), TypeError, "concurrency"),
        ((model, [convo("a")]), dict(concurrency=-1), OverflowError, None),
        ((model, [convo("a")]), dict(config=3), TypeError, "config"),
        ((model, [convo("a")]), dict(options=3), TypeError, "options"),
        ((model, [convo("a")]), dict(concurrancy=2), TypeError, "concurrancy"),
        (("model", [convo("a")]), {}, TypeError, "model"),
    ]
    for args, kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            await complete_batch(*args, **kwargs)
    assert model.started == []

    assert repr(BatchConfig()) == "BatchConfig(concurrency=0)"
    assert BatchConfig.unlimited().concurrency == 0
    assert BatchConfig(concurrency=4).concurrency == 4
    with pytest.raises(TypeError):
        BatchConfig(4)


@pytest.mark.parametrize("metadata", [{}, ["not", "a", "mapping"], "text"], ids=["mapping", "list", "str"])
async def test_replies_from_the_response_cache_add_nothing_to_the_totals(metadata):
    # The repeated "a" is answered from the cache: its cost reads 0, and its tokens are not counted again either,
    # also when the reply's metadata is no mapping that could show it came from the cache.
    inner = Counting(cost=0.001, metadata=metadata)
    result = await complete_batch(inner.with_cache(), [convo("a"), convo("a"), convo("b")], concurrency=1)
    assert [r.content for r in result.responses] == ["re: a", "re: a", "re: b"]
    assert inner.started == ["a", "b"]
    assert result.total_cost == pytest.approx(0.002)
    assert (result.total_usage.prompt_tokens, result.total_usage.total_tokens) == (2, 6)
