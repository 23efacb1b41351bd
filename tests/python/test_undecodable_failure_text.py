"""The text of a Python failure that the engine carries keeps what it cannot encode as UTF-8: a file name that the
file-system decoding left undecodable (a lone surrogate) is shown escaped, as Python prints it, instead of the
message being lost."""
import os

import pytest

import drovik
from drovik import ChatMessage, CompletionModel, StartEvent, StopEvent, ToolDef, Workflow, run_agent, step

MISSING = os.fsdecode(b"/nonexistent/\xff-notes.txt")  # "\udcff" in the name
SHOWN = "No such file or directory: '/nonexistent/\\udcff-notes.txt'"


def read_missing(*_):
    with open(MISSING):
        pass


async def aread_missing(*_):
    read_missing()


class _CallsTool(CompletionModel):
    async def complete(self, messages, options=None):
        return {"content": None, "model": "m", "tool_calls": [{"id": "c", "name": "t", "arguments": {}}]}


class _Model(CompletionModel):
    async def complete(self, messages, options=None):
        return {"content": "ok", "model": "m"}


class _Layer(drovik.Middleware):
    async def apply(self, model, messages, options=None):
        read_missing()


class _Backend(drovik.MemoryBackend):
    async def put(self, entry):
        read_missing()


def _agent(handler):
    tool = ToolDef(name="t", description="d", parameters={"type": "object"}, handler=handler)
    return lambda: run_agent(_CallsTool(), [ChatMessage.user("q")], tools=[tool])


async def _step_run(is_async):
    if is_async:
        @step
        async def s(ctx, ev: StartEvent) -> StopEvent:
            read_missing()
    else:
        @step
        def s(ctx, ev: StartEvent) -> StopEvent:
            read_missing()
    return await (await Workflow("w", [s]).run()).result()


@pytest.mark.parametrize("call", [
    _agent(read_missing),
    _agent(aread_missing),
    lambda: _step_run(True),
    lambda: _step_run(False),
    lambda: drovik.MiddlewareStack().layer(_Layer()).apply(_Model()).complete([ChatMessage.user("q")]),
    lambda: drovik.Memory.local(_Backend()).add("m1", "text"),
], ids=["plain tool", "async tool", "async step", "plain step", "middleware layer", "memory backend"])
async def test_an_undecodable_file_name_in_a_failure_is_shown_escaped(call):
    with pytest.raises(Exception) as failed:
        await call()
    assert "FileNotFoundError: [Errno 2] " + SHOWN in str(failed.value), str(failed.value)


def test_a_failure_class_with_an_undecodable_name_is_shown_escaped(python_child):
    # The failure of a pipeline's persist callback is logged and the run goes on.
    proc = python_child(
        "import asyncio, sys\n"
        "sys.path.insert(0, %r)\n"
        "from pipeline_defs import adder\n"
        "from drovik import PipelineBuilder, Stage\n"
        "class Failure(Exception): pass\n"
        "Failure.__qualname__ = 'Fail\\udcffure'\n"
        "def persist(snapshot): raise Failure('\\udcfe')\n"
        "async def main():\n"
        "    p = PipelineBuilder('p').stage(Stage('a', adder(1))).on_persist(persist).build()\n"
        "    await (await p.start(n=0, trail=[])).result()\n"
        "    print('finished')\n"
        "asyncio.run(main())\n" % os.path.dirname(__file__),
        env={"DROVIK_LOG": "warn", "NO_COLOR": "1"})
    assert proc.stdout == "finished\n"
    assert "persist callback failed: Fail\\udcffure: \\udcfe" in proc.stderr, proc.stderr
