"""The check shared by several test files that a plain callable which the engine calls on one of its worker threads
runs in the context of the step that made the call, as a coroutine one does: it sees the step's context variables,
and a model call it makes counts in the totals of the step's run."""

import asyncio
import contextvars

from drovik import ChatMessage, CompletionModel, ProviderOptions, StopEvent, Workflow, step
from mock_openai import MockOpenAI, Reply

caller_var = contextvars.ContextVar("caller_var")


def once(plain):
    """`plain` called on the first call only, for a callback that the engine calls several times."""
    calls = []

    def first(*args):
        if not calls:
            calls.append(args)
            plain()

    return first


async def check_runs_in_the_callers_context(case):
    """`case(plain)` gives the awaitable of a call that has the engine call `plain` once; awaited inside a step."""
    seen = []
    other = MockOpenAI()

    async def inner_call():
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=other.url, model="gpt-mock"))
        return await model.complete([ChatMessage.user("inner")])

    def plain():
        seen.append(caller_var.get(None))
        assert asyncio.run(inner_call()).content == "inner"

    @step
    async def go(ctx, ev):
        caller_var.set("the caller")
        await case(plain)
        return StopEvent(result="ok")

    with other:
        other.push(Reply.chat("inner", usage={"prompt_tokens": 100, "completion_tokens": 0, "total_tokens": 100}))
        result = await (await Workflow("w", [go]).run()).result()
    assert seen == ["the caller"]
    assert result.usage_total.prompt_tokens >= 100  # the outer calls' own replies count fewer
