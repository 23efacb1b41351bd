"""The agent functions and classes, against a local OpenAI-format server that scripts the model's turns: tools over
several turns, two tools in one turn (a plain and an `async def` handler), the finish and exit tools, events,
failures, the argument errors, and what a cancelled run (or a batch, or a stream handing its chunks to a callback)
still starts."""
import asyncio
import gc
import json
import os
import tempfile
import threading
import time
import warnings
import weakref

import pydantic
import pytest

from drovik import (
    AgentConfig,
    ChatMessage,
    CompletionModel,
    ContentHandle,
    ContentKind,
    ContentStore,
    CustomProvider,
    FallbackModel,
    ImageRequest,
    Memory,
    MemoryBackend,
    ModelCache,
    ModelManager,
    PipelineBuilder,
    ProviderOptions,
    RetryCompletionModel,
    RetryConfig,
    Stage,
    StopEvent,
    ToolDef,
    ToolOutput,
    UsageEmitter,
    UsageRecordingCompletionModel,
    Workflow,
    complete_batch,
    finish_workflow_tool,
    run_agent,
    run_agent_with_callback,
    step,
    typed_tool_simple,
)
from caller_context import check_runs_in_the_callers_context, once
from mock_hub import MockHub
from mock_openai import MockOpenAI, Reply
from pipeline_defs import adder


@pytest.fixture
def srv():
    with MockOpenAI() as s:
        yield s


def model_of(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url, model="gpt-mock"))


def calls_reply(*calls, usage=(9, 4, 13)):
    return Reply(kind="json", body={
        "id": "chatcmpl-t", "object": "chat.completion", "created": 1, "model": "gpt-mock",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": cid, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
                           for cid, name, args in calls]}}],
        "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1], "total_tokens": usage[2]},
    })


def sent(server):
    return [r["body"] for r in server.requests if r["path"].endswith("/chat/completions")]


def tool(name, handler, **kw):
    return ToolDef(name=name, description=f"the {name} tool",
                   parameters={"type": "object", "properties": {"city": {"type": "string"}}}, handler=handler, **kw)


async def test_tools_over_several_turns_two_in_one_turn(srv):
    seen = []

    def weather(args):
        seen.append(("weather", args))
        return {"city": args["city"], "sky": "clear"}

    async def clock(args):
        await asyncio.sleep(0)
        seen.append(("clock", args))
        return "12:00"

    srv.push(calls_reply(("c1", "weather", {"city": "Oslo"}), ("c2", "clock", {})))
    srv.push(calls_reply(("c3", "weather", {"city": "Rome"})))
    srv.push(Reply.chat("clear in both"))
    result = await run_agent(model_of(srv), [ChatMessage.user("weather?")],
                             tools=[tool("weather", weather), tool("clock", clock)], system_prompt="be brief",
                             temperature=0.5, max_tokens=50)
    assert result.response.content == "clear in both"
    assert result.iterations == 2
    assert seen == [("weather", {"city": "Oslo"}), ("clock", {}), ("weather", {"city": "Rome"})]

    bodies = sent(srv)
    assert len(bodies) == 3
    assert [t["function"]["name"] for t in bodies[0]["tools"]] == ["weather", "clock", "finish_workflow"]
    assert bodies[0]["temperature"] == 0.5
    last = bodies[2]["messages"]
    assert [m["role"] for m in last] == ["system", "user", "assistant", "tool", "tool", "assistant", "tool"]
    assert last[3]["tool_call_id"] == "c1" and json.loads(last[3]["content"]) == {"city": "Oslo", "sky": "clear"}
    assert last[4]["tool_call_id"] == "c2" and last[4]["content"] == "12:00"

    msgs = result.messages
    assert len(msgs) == 7 and msgs[-1].tool_call_id == "c3"
    assert result.total_cost is None
    assert repr(result) == "AgentResult(iterations=2, cost=None)"


async def test_finish_and_exit_tools_end_the_run(srv):
    ran = []
    srv.push(calls_reply(("c1", "finish", {"answer": "forty-two"}), ("c2", "t", {})))
    result = await run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", ran.append)],
                             add_finish_tool=True)
    assert result.response.content == "forty-two"
    assert result.response.finish_reason == "finish_tool"
    assert result.iterations == 0 and len(result.messages) == 1 and ran == []
    assert [t["function"]["name"] for t in sent(srv)[0]["tools"]] == ["t", "finish", "finish_workflow"]

    args = {"result": [1, 2], "summary": "all done"}
    srv.push(calls_reply(("c1", "t", {}), ("c2", "finish_workflow", args)))
    result = await run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", ran.append)])
    assert (result.response.content, result.response.metadata_extra, result.response.finish_reason) == (
        "all done", args, "exit_tool")
    assert ran == [] and [m.role for m in result.messages] == ["user", "assistant"]


async def test_callback_sees_every_event_in_order_and_its_failures_are_dropped(srv):
    events = []

    def callback(ev):
        events.append((ev.kind, ev.iteration, ev.tool_call.name if ev.tool_call else None, ev.tool_name, ev.result,
                       ev.had_tool_calls))
        raise RuntimeError("observer broke")

    srv.push(calls_reply(("c1", "t", {"city": "x"})))
    srv.push(calls_reply(("c2", "wrap", {"result": 3})))
    config = AgentConfig(max_iterations=5, finish_tool_name="wrap", temperature=0.7)
    assert config.temperature == 0.699999988079071
    result = await run_agent_with_callback(model_of(srv), [ChatMessage.user("q")],
                                           tools=[tool("t", lambda a: ToolOutput({"ok": True}))], config=config,
                                           callback=callback)
    assert result.response.metadata_extra == {"result": 3}
    assert events == [
        ("tool_called", 0, "t", None, None, None),
        ("tool_result", 0, None, "t", {"ok": True}, None),
        ("iteration_complete", 0, None, None, None, True),
        ("tool_called", 1, "wrap", None, None, None),
        ("tool_result", 1, None, "wrap", {"result": 3}, None),
        ("iteration_complete", 1, None, None, None, True),
    ]
    assert [t["function"]["name"] for t in sent(srv)[0]["tools"]] == ["t", "wrap"]


async def test_failures_end_the_run_with_runtime_error(srv):
    def bad(args):
        raise ValueError("bad city")

    srv.push(calls_reply(("c1", "t", {})))
    with pytest.raises(RuntimeError) as info:
        await run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", bad)])
    assert str(info.value) == "tool error: ValueError: bad city"
    assert len(sent(srv)) == 1  # the model never sees the failure

    srv.push(calls_reply(("c1", "nope", {})))
    with pytest.raises(RuntimeError, match="^tool error: unknown tool: nope$"):
        await run_agent(model_of(srv), [ChatMessage.user("q")], tools=[])

    srv.push(Reply.error(400, "bad request"))
    with pytest.raises(RuntimeError, match="bad request"):
        await run_agent(model_of(srv), [ChatMessage.user("q")], tools=[])


async def test_python_subclass_model_and_the_last_call_without_tools():
    class Looping(CompletionModel):
        def __init__(self):
            super().__init__()
            self.tools_offered = []

        async def complete(self, messages, options=None):
            names = [t.name for t in (options.tools if options and options.tools else [])]
            self.tools_offered.append(names)
            call = {"id": f"c{len(self.tools_offered)}", "name": "t", "arguments": {}}
            return {"content": "again", "model": "loop", "tool_calls": [call], "metadata": {},
                    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}, "cost": 0.25}

    model = Looping()
    result = await run_agent(model, [ChatMessage.user("q")], tools=[tool("t", lambda a: None)], max_iterations=2)
    assert result.iterations == 2
    assert model.tools_offered == [["t", "finish_workflow"], ["t", "finish_workflow"], []]
    assert result.total_cost == 0.75
    assert repr(result) == "AgentResult(iterations=2, cost=Some(0.75))"
    assert result.messages[2].content == ""  # None returned by the handler becomes empty text


async def test_typed_and_finish_workflow_tools(srv):
    class City(pydantic.BaseModel):
        city: str

    class Sky(pydantic.BaseModel):
        sky: str

    async def handler(c: City) -> Sky:
        return Sky(sky=f"clear over {c.city}")

    typed = typed_tool_simple(name="weather", description="d", args_model=City, handler=handler)
    assert typed.parameters["properties"]["city"]["type"] == "string"
    srv.push(calls_reply(("c1", "weather", {"city": "Oslo"})))
    await run_agent(model_of(srv), [ChatMessage.user("q")], tools=[typed])
    assert json.loads(sent(srv)[1]["messages"][-1]["content"]) == {"sky": "clear over Oslo"}

    fin = finish_workflow_tool()
    assert (fin.name, fin.is_exit) == ("finish_workflow", True)
    assert fin.parameters == {"additionalProperties": True, "properties": {"result": {
        "description": "Final answer for the human. Free-form text.", "type": "string"}},
        "required": ["result"], "type": "object"}
    d = {"a": 1}
    assert fin.handler(d) is d
    assert repr(fin) == "ToolDef(name='finish_workflow', is_exit=true)"


async def test_argument_errors_and_reprs(srv):
    model = model_of(srv)
    msgs = [ChatMessage.user("q")]
    cases = [
        (dict(max_iterations=None), TypeError, "max_iterations"),
        (dict(max_iterations=-1), OverflowError, "out of range"),
        (dict(add_finish_tool=1), TypeError, "add_finish_tool"),
        (dict(tool_concurrency=None), TypeError, "tool_concurrency"),
        (dict(tools="abc"), TypeError, "tools"),
        (dict(tools=[1]), TypeError, "tools"),
        (dict(tolls=[]), TypeError, "tolls"),
    ]
    for kw, exc, text in cases:
        args = dict(tools=[]) | kw
        with pytest.raises(exc, match=text):
            await run_agent(model, msgs, **args)
    with pytest.raises(TypeError, match="messages"):
        await run_agent(model, "hello", tools=[])
    with pytest.raises(TypeError, match="model"):
        await run_agent("model", msgs, tools=[])
    with pytest.raises(TypeError, match="config"):
        await run_agent_with_callback(model, msgs, tools=[], config=None, callback=print)
    with pytest.raises(TypeError, match="args_model"):
        typed_tool_simple(name="n", description="d", args_model=object(), handler=print)
    assert len(sent(srv)) == 0

    assert repr(AgentConfig()) == "AgentConfig(max_iterations=10, tool_concurrency=0, add_finish_tool=false)"
    c = AgentConfig(max_tokens=None, system_prompt="s", no_finish_tool=True, tool_concurrency=3)
    assert (c.max_tokens, c.system_prompt, c.no_finish_tool, c.tool_concurrency, c.finish_tool_name) == (
        None, "s", True, 3, None)
    with pytest.raises(TypeError):
        AgentConfig(10)
    with pytest.raises(TypeError):
        import drovik
        drovik.AgentEvent()


@pytest.mark.parametrize("bound, order", [
    (1, ["start a", "end a", "start b", "end b"]),
    (0, ["start a", "start b", "end a", "end b"]),
])
async def test_async_handlers_overlap_up_to_the_bound(srv, bound, order):
    seen = []

    async def slow(args):
        seen.append("start " + args["city"])
        await asyncio.sleep(0.05)
        seen.append("end " + args["city"])
        return args["city"]

    srv.push(calls_reply(("c1", "t", {"city": "a"}), ("c2", "t", {"city": "b"})))
    result = await run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", slow)],
                             tool_concurrency=bound)
    assert seen == order
    assert [m.content for m in result.messages[2:]] == ["a", "b"]


class Gate:
    """Records every callback that starts; the first one blocks until the test lets it go."""

    def __init__(self):
        self.calls = []
        self.entered = threading.Event()
        self.open = threading.Event()

    def enter(self, what):
        self.calls.append(what)
        if len(self.calls) == 1:
            self.entered.set()
            self.open.wait(10)


def three_calls(srv):
    srv.push(calls_reply(("c1", "t", {"city": "a"}), ("c2", "t", {"city": "b"}), ("c3", "t", {"city": "c"})))


def plain_tools(srv, gate):
    three_calls(srv)

    def t(args):
        gate.enter(args["city"])

    return run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", t)]), [t]


def plain_then_async_tool(srv, gate):
    srv.push(calls_reply(("c1", "p", {"city": "a"}), ("c2", "t", {"city": "b"})))

    def p(args):
        gate.enter(args["city"])

    async def t(args):  # calling it makes a coroutine, which a cancelled run would drop unawaited
        gate.enter(args["city"])

    return run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("p", p), tool("t", t)]), [p, t]


def callback_then_tools(srv, gate):
    three_calls(srv)

    def t(args):
        gate.enter("tool " + args["city"])

    def on_event(ev):
        gate.enter(ev.kind)

    run = run_agent_with_callback(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", t)], config=AgentConfig(),
                                  callback=on_event)
    return run, [t, on_event]


class BlockingSetup(CompletionModel):
    """A complete() that does its work before it hands back the coroutine."""

    def __init__(self, gate):
        super().__init__()
        self.gate = gate

    def complete(self, messages, options=None):
        self.gate.enter(messages[0].content)

        async def answer():
            return {"content": "x", "model": "m", "tool_calls": [], "metadata": {}}

        return answer()


def batch_of_python_model(srv, gate):
    model = BlockingSetup(gate)
    return complete_batch(model, [[ChatMessage.user(t)] for t in "abc"]), [model]


def streamed_chunks(wrap):
    def case(srv, gate):
        # Every chunk has arrived by the time the first callback returns: nothing suspends before the next one.
        srv.push(Reply.stream(["a", "b", "c"]))

        def on_chunk(chunk):
            gate.enter(chunk.get("delta"))

        return wrap(model_of(srv)).stream([ChatMessage.user("q")], on_chunk=on_chunk), [on_chunk]

    return case


@pytest.mark.parametrize("case, first", [
    (plain_tools, "a"),
    (plain_then_async_tool, "a"),
    (callback_then_tools, "tool_called"),
    (batch_of_python_model, "a"),
    (streamed_chunks(lambda m: m), "a"),
    (streamed_chunks(lambda m: RetryCompletionModel(m, RetryConfig(max_retries=0))), "a"),
    (streamed_chunks(lambda m: FallbackModel(m, m)), "a"),
])
async def test_a_cancelled_run_starts_no_further_callback(srv, case, first):
    # The first callback blocks the run's task while the awaiting task is cancelled; once it returns, nothing more
    # starts, and the run lets go of every callback it holds.
    for _ in range(3):
        gate = Gate()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run, held = case(srv, gate)
            refs = [weakref.ref(o) for o in held]
            del held
            task = asyncio.ensure_future(run)
            await asyncio.get_running_loop().run_in_executor(None, gate.entered.wait, 10)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            gate.open.set()

            async def released():
                while any(r() is not None for r in refs):
                    await asyncio.sleep(0.01)

            await asyncio.wait_for(released(), 10)
        assert gate.calls == [first]
        assert not [str(w.message) for w in caught if "never awaited" in str(w.message)]


def store_put_after_gate(srv, gate):
    def put(body, hint):  # a plain function handing back the coroutine that does the work
        gate.enter("put")

        async def stored():
            return ContentHandle("c1", ContentKind.Other)

        return stored()

    async def unused(handle):
        raise AssertionError("not called")

    return ContentStore.custom(put=put, resolve=unused, fetch_bytes=unused).put(b"bytes"), [put]


def host_method_after_gate(srv, gate):
    class Host:
        def generate_image(self, request):  # a plain method handing back the coroutine that does the work
            gate.enter("generate_image")

            async def made():
                return {"images": [], "timing": {}, "metadata": None}

            return made()

    host = Host()
    return CustomProvider(host).generate_image(ImageRequest(prompt="p")), [host]


@pytest.mark.parametrize("case, first", [
    (plain_then_async_tool, "a"),
    (batch_of_python_model, "a"),
    (store_put_after_gate, "put"),
    (host_method_after_gate, "generate_image"),
])
def test_a_call_that_outlives_its_event_loop_leaves_no_coroutine_unawaited(srv, case, first):
    # The loop that started the call is closed while the first callback blocks; what the call makes afterwards (an
    # `async def` tool's coroutine, the coroutine a model's, a store's or a host's method hands back) cannot be
    # scheduled there any more and is closed, not dropped to be reported as never awaited.
    for _ in range(3):
        gate = Gate()
        loop = asyncio.new_event_loop()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")

            async def start():
                run, held = case(srv, gate)
                pending = asyncio.ensure_future(run)
                await loop.run_in_executor(None, gate.entered.wait, 10)
                return pending, [weakref.ref(o) for o in held]

            pending, refs = loop.run_until_complete(start())
            loop.close()
            gate.open.set()
            deadline = time.monotonic() + 10
            while any(r() is not None for r in refs) and time.monotonic() < deadline:
                time.sleep(0.01)
            del pending
            gc.collect()
        assert all(r() is None for r in refs)
        assert gate.calls[0] == first
        assert not [str(w.message) for w in caught if "never awaited" in str(w.message)]


def sync_tool_case(srv, plain):
    srv.push(calls_reply(("c1", "t", {})), Reply.chat("done"))
    return run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", lambda args: plain())])


def agent_callback_case(srv, plain):
    srv.push(Reply.chat("done"))
    return run_agent_with_callback(model_of(srv), [ChatMessage.user("q")], tools=[], config=AgentConfig(),
                                   callback=lambda ev: plain())


def on_chunk_case(srv, plain):
    srv.push(Reply.stream(["x"], usage=False))
    return model_of(srv).stream([ChatMessage.user("q")], on_chunk=lambda chunk: plain() if chunk.get("delta") else None)


def store_put_case(srv, plain):
    def put(body, hint):  # a plain function handing back the coroutine that does the work
        plain()

        async def stored():
            return ContentHandle("c1", ContentKind.Other)

        return stored()

    async def unused(handle):
        raise AssertionError("not called")

    return ContentStore.custom(put=put, resolve=unused, fetch_bytes=unused).put(b"bytes")


def usage_emitter_case(srv, plain):
    class Sink(UsageEmitter):
        def emit(self, event):
            plain()

    srv.push(Reply.chat("done"))
    return UsageRecordingCompletionModel(model_of(srv), Sink(), "openai").complete([ChatMessage.user("q")])


def model_manager_load_case(srv, plain):
    class Local:
        def load(self):
            plain()

        def unload(self):
            pass

    async def go():
        manager = ModelManager()
        await manager.register("m", Local(), 1)
        await manager.load("m")

    return go()


def download_progress_case(srv, plain):
    async def go():
        hub = MockHub("org/tiny")
        hub.files["f.bin"] = b"x" * 1000
        saved = {k: os.environ.get(k) for k in ("HF_ENDPOINT", "HF_HOME", "HF_HUB_CACHE", "HF_TOKEN")}
        try:
            with tempfile.TemporaryDirectory() as home:
                os.environ.update(HF_ENDPOINT=hub.url, HF_HOME=home)
                for k in ("HF_HUB_CACHE", "HF_TOKEN"):
                    os.environ.pop(k, None)
                await ModelCache.with_dir(home + "/models").download("org/tiny", "f.bin", once(plain))
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
            hub.close()

    return go()


def memory_backend_case(srv, plain):
    class Backend(MemoryBackend):
        def put(self, entry):  # a plain method handing back the coroutine that does the work
            plain()

            async def stored():
                return None

            return stored()

    return Memory.local(Backend()).add("m1", "text")


class Live:
    """A live object that a conversion stores as a session reference: its __drovik_serialize__ calls `plain`."""

    def __init__(self, plain):
        self.plain = plain

    def __drovik_serialize__(self):
        self.plain()
        return b"live"


def tool_result_case(kind):
    def case(srv, plain):
        srv.push(calls_reply(("c1", "t", {})), Reply.chat("done"))

        async def coroutine_handler(args):
            return {"live": Live(plain)}

        handler = coroutine_handler if kind == "async" else lambda args: {"live": Live(plain)}
        return run_agent(model_of(srv), [ChatMessage.user("q")], tools=[tool("t", handler)])

    case.__name__ = f"{kind}_tool_result_case"
    return case


def memory_backend_result_case(srv, plain):
    class Backend(MemoryBackend):
        async def get(self, id):
            return {"id": id, "text": "text", "elid": "", "simhash_hex": "", "text_simhash": 0, "bands": [],
                    "metadata": {"live": Live(plain)}}

    return Memory.local(Backend()).get("m1")


def pipeline_case(hook):
    def case(srv, plain):
        def callback(arg):
            plain()
            return {"n": 0, "trail": []} if hook == "input_mapper" else True

        stage_hooks = {hook: callback} if hook in ("condition", "input_mapper") else {}
        builder = PipelineBuilder("p").stage(Stage("a", adder(1), **stage_hooks))
        if hook in ("on_persist", "on_persist_json"):
            getattr(builder, hook)(callback)
        pipeline = builder.build()

        async def go():
            return await (await pipeline.start(n=0, trail=[])).result()

        return go()

    case.__name__ = f"pipeline_{hook}_case"
    return case


@pytest.mark.parametrize("case", [sync_tool_case, tool_result_case("plain"), tool_result_case("async"),
                                  agent_callback_case, on_chunk_case, store_put_case,
                                  usage_emitter_case, model_manager_load_case, download_progress_case,
                                  memory_backend_case, memory_backend_result_case, pipeline_case("condition"), pipeline_case("input_mapper"),
                                  pipeline_case("on_persist"), pipeline_case("on_persist_json")],
                         ids=lambda case: case.__name__)
async def test_plain_callables_run_in_the_callers_context(srv, case):
    # A plain tool handler, agent callback, chunk callback, store callback, usage sink, local model method,
    # download progress callback, memory backend method or pipeline callback runs on a worker thread, and so does
    # the conversion of what a tool handler or a memory backend hands back (which reaches __drovik_serialize__ of
    # a live object in it); it sees the context of the step that started the call, as a coroutine one does: its
    # context variables, and its run, in whose totals a model call it makes counts.
    await check_runs_in_the_callers_context(lambda plain: case(srv, plain))


DEEP_ARGUMENTS_CHILD = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from drovik import ChatMessage, CompletionModel, ProviderOptions, ToolDef, run_agent
from mock_cloud import Canned, MockCloud, sse

def chat(srv, kind):
    opts = ProviderOptions(api_key="k", base_url=srv.root + "/v1")
    return CompletionModel.anthropic(options=opts) if kind == "anthropic" else CompletionModel.openai(options=opts)

def openai_reply(args):
    call = {"id": "c1", "type": "function", "function": {"name": "t", "arguments": args}}
    return Canned(body={"id": "x", "object": "chat.completion", "created": 1, "model": "m", "choices": [
        {"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant", "content": None,
                                                                 "tool_calls": [call]}}]})

def openai_stream(args):
    call = {"index": 0, "id": "c1", "type": "function", "function": {"name": "t", "arguments": args}}
    return sse({"id": "x", "object": "chat.completion.chunk", "model": "m",
                "choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": [call]}, "finish_reason": None}]},
               {"id": "x", "object": "chat.completion.chunk", "model": "m",
                "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]})

def anthropic_stream(args):
    return sse({"type": "message_start", "message": {"model": "m", "usage": {"input_tokens": 1, "output_tokens": 1}}},
               {"type": "content_block_start", "index": 0,
                "content_block": {"type": "tool_use", "id": "tu", "name": "t", "input": {}}},
               {"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta", "partial_json": args}},
               {"type": "content_block_stop", "index": 0},
               {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 2}},
               {"type": "message_stop"})

async def streamed_arguments(model):
    calls = [c for chunk in [c async for c in model.stream([ChatMessage.user("q")])] for c in chunk["tool_calls"]]
    return [c["arguments"] for c in calls]

async def main():
    seen = {}
    for depth in (3, 100000):
        args = "[" * depth + "]" * depth
        with MockCloud() as srv:
            got = []
            srv.push(openai_reply(args), Canned(body={"id": "y", "object": "chat.completion", "created": 1, "model": "m",
                "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "done"}}]}))
            tool = ToolDef(name="t", description="d", parameters={"type": "object"}, handler=got.append)
            await run_agent(chat(srv, "openai"), [ChatMessage.user("q")], tools=[tool])
            srv.push(openai_stream(args))
            openai_streamed = await streamed_arguments(chat(srv, "openai"))
            srv.push(anthropic_stream(args))
            anthropic_streamed = await streamed_arguments(chat(srv, "anthropic"))
        seen[depth] = [got, openai_streamed, anthropic_streamed]
    print(json.dumps(seen))

asyncio.run(main())
"""


def test_tool_call_arguments_nested_without_end_read_as_null(python_child):
    # A service that sends tool-call arguments nested far deeper than any reader of the system takes (a broken or
    # hostile endpoint) gets null arguments, as for any text that is not JSON, and the process lives on.
    proc = python_child(DEEP_ARGUMENTS_CHILD.replace("sys.argv[1]", repr(os.path.dirname(os.path.abspath(__file__)))))
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    assert seen["3"] == [[[[[]]]]] * 3
    assert seen["100000"] == [[None]] * 3
