"""The Langfuse exporter from Python: its configuration and, in a child process (the span layer stays attached
for the life of a process), run and step spans posted to a loopback ingestion endpoint."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import drovik
from drovik import LangfuseConfig, init_langfuse


def test_config_defaults_and_repr_hide_the_secret():
    c = LangfuseConfig("pk-1", "sk-very-secret")
    assert repr(c) == "LangfuseConfig(public_key=pk-1, host=None, batch_size=100, flush_interval_ms=5000)"
    c = LangfuseConfig(public_key="pk", secret_key="sk-very-secret", host='h"x', batch_size=0, flush_interval_ms=0)
    assert repr(c) == 'LangfuseConfig(public_key=pk, host=Some("h\\"x"), batch_size=0, flush_interval_ms=0)'
    assert "sk-very-secret" not in repr(c)
    with pytest.raises(TypeError, match="secret_key"):
        LangfuseConfig("pk", 5)
    with pytest.raises(OverflowError):
        LangfuseConfig("pk", "sk", batch_size=-1)
    with pytest.raises(TypeError, match="hots"):
        LangfuseConfig("pk", "sk", hots="x")
    with pytest.raises(TypeError, match="config"):
        init_langfuse({"public_key": "pk"})


def test_init_outside_a_run_is_refused():
    with pytest.raises(RuntimeError, match="^init_langfuse failed: no async run time is available"):
        init_langfuse(LangfuseConfig("pk", "sk"))


# The ingestion endpoint and the set-up step; a script appends its runs as `async def traced()` and the
# condition `done(events)` it waits for, then prints what arrived.
INGEST = textwrap.dedent(r"""
    import asyncio, base64, http.server, json, sys, threading, time
    import drovik
    from drovik import StopEvent, Workflow, step

    posts = []

    class Ingest(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            posts.append((self.path, self.headers["Authorization"], json.loads(body)))
            reply = b'{"successes":[],"errors":[]}'
            self.send_response(207)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ingest)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    host = f"http://127.0.0.1:{server.server_address[1]}/"

    @step
    def setup(ctx, ev):
        cfg = drovik.LangfuseConfig("pk-lf", "sk-lf-secret", host=host, batch_size=1, flush_interval_ms=20)
        drovik.init_langfuse(cfg)
        drovik.init_langfuse(cfg)  # a second set-up attaches nothing more
        return StopEvent(result="ok")

    def events():
        return [e for _, _, body in posts for e in body["batch"]]

    def finish():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not done(events()):
            time.sleep(0.02)
        server.shutdown()
        print(json.dumps({"paths": sorted({p for p, _, _ in posts}), "auth": sorted({a for _, a, _ in posts}),
                          "events": events()}))
""")

CHILD = INGEST + textwrap.dedent(r"""
    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        for name, steps in (("setup", [setup]), ("traced", [work])):
            handler = await Workflow(name, steps).run()
            await handler.result()

    def done(evs):
        return any(e["type"] == "trace-create" and e["body"]["name"] == "traced" for e in evs)

    asyncio.run(main())
    finish()
""")


def run_child(script, *args):
    import json

    out = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "sk-lf-secret" not in out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_run_and_step_spans_reach_the_ingestion_endpoint():
    import base64

    result = run_child(CHILD)
    assert result["paths"] == ["/api/public/ingestion"]
    assert result["auth"] == ["Basic " + base64.b64encode(b"pk-lf:sk-lf-secret").decode()]
    events = result["events"]
    traces = [e for e in events if e["type"] == "trace-create" and e["body"]["name"] == "traced"]
    assert len(traces) == 1
    trace_id = traces[0]["body"]["id"]
    steps = [e for e in events if e["type"] == "span-create" and e["body"]["traceId"] == trace_id]
    assert [s["body"]["name"] for s in steps] == ["work"]
    assert steps[0]["body"]["parentObservationId"] == trace_id


MODEL_CALLS = INGEST + textwrap.dedent(r"""
    sys.path.insert(0, sys.argv[1])
    from drovik import ChatMessage, CompletionModel, Event, ProviderOptions
    from mock_openai import MockOpenAI

    class Middle(Event):
        pass

    async def main():
        await (await Workflow("setup", [setup]).run()).result()
        loop = asyncio.get_running_loop()
        with MockOpenAI() as srv:
            model = CompletionModel.openai(
                options=ProviderOptions(api_key="sk-test", base_url=srv.url, model="gpt-mock"))

            @step
            async def ask(ctx, ev) -> Middle:
                await model.complete([ChatMessage.user("hi")])
                return Middle()

            @step
            def ask_plain(ctx, ev: Middle) -> StopEvent:
                async def call():
                    return await model.complete([ChatMessage.user("hi")])
                asyncio.run_coroutine_threadsafe(call(), loop).result(timeout=30)
                return StopEvent(result="done")

            await (await Workflow("traced", [ask, ask_plain]).run()).result()

    def done(evs):
        # The run's trace is sent at its end, which may come in a later batch than its steps' observations.
        return sum(e["type"] == "generation-create" for e in evs) >= 2 and sum(
            e["type"] == "span-create" and e["body"]["name"] in ("ask", "ask_plain") for e in evs) >= 2 and any(
            e["type"] == "trace-create" and e["body"]["name"] == "traced" for e in evs)

    asyncio.run(main())
    finish()
""")


def test_model_calls_in_steps_are_generations_of_the_run_under_their_step():
    import os

    events = run_child(MODEL_CALLS, os.path.dirname(os.path.abspath(__file__)))["events"]
    trace_id = [e for e in events if e["type"] == "trace-create" and e["body"]["name"] == "traced"][0]["body"]["id"]
    steps = {e["body"]["name"]: e["body"]["id"] for e in events
             if e["type"] == "span-create" and e["body"]["traceId"] == trace_id}
    generations = [e["body"] for e in events if e["type"] == "generation-create"]
    assert [(g["traceId"], g.get("parentObservationId")) for g in generations] == \
        [(trace_id, steps["ask"]), (trace_id, steps["ask_plain"])]


# Two coroutine steps of one run at once on one loop: each step's model calls, made after the other step has
# started, stay under their own step.
CONCURRENT_STEPS = INGEST + textwrap.dedent(r"""
    sys.path.insert(0, sys.argv[1])
    from drovik import ChatMessage, CompletionModel, Event, ProviderOptions
    from mock_openai import MockOpenAI

    class A(Event):
        pass

    class B(Event):
        pass

    async def main():
        await (await Workflow("setup", [setup]).run()).result()
        a_started, b_started, a_done = asyncio.Event(), asyncio.Event(), asyncio.Event()
        with MockOpenAI() as srv:
            def model(name):
                return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=srv.url, model=name))
            model_a, model_b = model("gpt-a"), model("gpt-b")

            @step
            async def fan(ctx, ev):
                ctx.send_event(A())
                ctx.send_event(B())

            @step
            async def step_a(ctx, ev: A):
                a_started.set()
                await b_started.wait()
                await model_a.complete([ChatMessage.user("a")])
                a_done.set()

            @step
            async def step_b(ctx, ev: B) -> StopEvent:
                b_started.set()
                await a_started.wait()
                await a_done.wait()
                await model_b.complete([ChatMessage.user("b")])
                return StopEvent(result="done")

            await (await Workflow("traced", [fan, step_a, step_b]).run()).result()

    def done(evs):
        return sum(e["type"] == "generation-create" for e in evs) >= 2 and sum(
            e["type"] == "span-create" and e["body"]["name"] in ("step_a", "step_b") for e in evs) >= 2

    asyncio.run(main())
    finish()
""")


def test_model_calls_of_steps_running_at_once_stay_under_their_own_step():
    import os

    events = run_child(CONCURRENT_STEPS, os.path.dirname(os.path.abspath(__file__)))["events"]
    steps = {e["body"]["name"]: e["body"]["id"] for e in events if e["type"] == "span-create"}
    parents = {e["body"]["model"]: e["body"].get("parentObservationId") for e in events
               if e["type"] == "generation-create"}
    assert parents == {"gpt-a": steps["step_a"], "gpt-b": steps["step_b"]}


# An ingestion endpoint that refuses every batch with a reply quoting the request's credentials.
REFUSING = textwrap.dedent(r"""
    import asyncio, http.server, json, threading, time
    import drovik
    from drovik import StopEvent, Workflow, step

    hits = []

    class Refuse(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            hits.append(1)
            reply = json.dumps({"message": f"bad {self.headers['Authorization']} (key sk-lf-secret)"}).encode()
            self.send_response(401)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refuse)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    @step
    def setup(ctx, ev):
        drovik.init_langfuse(drovik.LangfuseConfig("pk-lf", "sk-lf-secret", host=f"http://127.0.0.1:{server.server_address[1]}",
                                                   batch_size=1, flush_interval_ms=20))
        return StopEvent(result="ok")

    async def main():
        for name in ("setup", "traced"):
            await (await Workflow(name, [setup]).run()).result()

    asyncio.run(main())
    deadline = time.monotonic() + 20
    while not hits and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.2)  # the warning follows the reply
    server.shutdown()
""")


def test_a_refusal_that_quotes_the_credentials_is_logged_without_them():
    import base64

    out = subprocess.run([sys.executable, "-c", REFUSING], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "NO_COLOR": "1", "DROVIK_LOG": "warn"})
    assert out.returncode == 0, out.stderr
    assert "ingestion request returned non-success status status=401 Unauthorized body=" in out.stderr
    assert "(key [REDACTED])" in out.stderr
    assert "sk-lf-secret" not in out.stderr and base64.b64encode(b"pk-lf:sk-lf-secret").decode() not in out.stderr


PIPELINE = INGEST + textwrap.dedent(r"""
    sys.path.insert(0, sys.argv[1])
    from pipeline_defs import run_nested_pipeline

    async def main():
        await (await Workflow("setup", [setup]).run()).result()
        await run_nested_pipeline()

    def done(evs):
        return any(e["type"] == "trace-create" and e["body"]["name"] == "pipe" for e in evs)

    asyncio.run(main())
    finish()
""")


def event_key(body):
    """A span-create event as (span name, label): the stage span carries its index, the stage execution's
    span only the stage name, a nested run its run id, a step its step name."""
    meta = body["metadata"]
    if "stage_index" in meta:
        return ("pipeline.stage", body["name"])
    if "run_id" in meta:
        return ("workflow.run", body["name"])
    if "step_name" in meta:
        return ("workflow.step", body["name"])
    if "branch_count" in meta:
        return ("pipeline.stage.parallel", None)
    return ("pipeline.stage.sequential", body["name"])


@pytest.fixture(scope="module")
def pipeline_events():
    import os

    events = run_child(PIPELINE, os.path.dirname(os.path.abspath(__file__)))["events"]
    traces = [e["body"] for e in events if e["type"] == "trace-create" and e["body"]["name"] != "setup"]
    spans = {}
    for e in events:
        if e["type"] == "span-create" and e["body"]["name"] != "setup":
            key = event_key(e["body"])
            assert key not in spans, key
            spans[key] = e["body"]
    return traces, spans


# The recognised spans of pipeline_defs.nested_pipeline -> their parent; None: the parent is a sub-workflow
# step's span, for which no event is sent.
PIPELINE_TREE = [
    (("pipeline.stage", "seq"), ("pipeline.run", "pipe")),
    (("pipeline.stage", "par"), ("pipeline.run", "pipe")),
    (("pipeline.stage.sequential", "seq"), ("pipeline.stage", "seq")),
    (("pipeline.stage.parallel", None), ("pipeline.stage", "par")),
    (("workflow.run", "outer"), ("pipeline.stage.sequential", "seq")),
    (("workflow.run", "left"), ("pipeline.stage.parallel", None)),
    (("workflow.run", "fanout"), ("pipeline.stage.parallel", None)),
    (("workflow.step", "leaf_left"), ("workflow.run", "left")),
    (("workflow.step", "after_sub"), ("workflow.run", "outer")),
    (("workflow.run", "inner"), None),
    (("workflow.step", "leaf_inner"), ("workflow.run", "inner")),
    (("workflow.run", "inner2"), None),
    (("workflow.step", "leaf_inner2"), ("workflow.run", "inner2")),
]


@pytest.mark.parametrize("child, parent", PIPELINE_TREE, ids=[f"{c[0]}:{c[1]}" for c, _ in PIPELINE_TREE])
def test_pipeline_observations_sit_under_their_parent_in_the_pipeline_trace(pipeline_events, child, parent):
    """One trace for the run of the pipeline; its stages, the runs of their workflows (sub-workflows too) and
    their steps are observations of it, each under its parent."""
    traces, spans = pipeline_events
    assert [t["name"] for t in traces] == ["pipe"]
    trace_id = traces[0]["id"]
    body = spans[child]
    assert body["traceId"] == trace_id
    if parent is None:
        assert body["parentObservationId"] not in {s["id"] for s in spans.values()} | {trace_id}
    elif parent[0] == "pipeline.run":
        assert body["parentObservationId"] == trace_id
    else:
        assert body["parentObservationId"] == spans[parent]["id"]


def test_a_flush_interval_too_long_to_come_leaves_the_size_flushes():
    """An interval far beyond any clock (the largest the configuration takes) never comes: events still go out
    by size, and the set-up does not hang."""
    script = CHILD.replace("flush_interval_ms=20", "flush_interval_ms=2**64 - 1")
    assert script != CHILD
    events = run_child(script)["events"]
    assert [e["body"]["name"] for e in events if e["type"] == "trace-create"].count("traced") == 1


# A service that holds its first batch until every run has ended: the events that the full queue refused meanwhile
# are lost, and the log says how many.
HELD_FIRST_BATCH = INGEST + textwrap.dedent(r"""
    held = threading.Event()
    answer = Ingest.do_POST
    Ingest.do_POST = lambda self: (held.wait(60), answer(self))

    @step
    def set_up_big_batches(ctx, ev):
        drovik.init_langfuse(drovik.LangfuseConfig("pk-lf", "sk-lf-secret", host=host, batch_size=1000,
                                                   flush_interval_ms=20))
        return StopEvent(result="ok")

    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    RUNS = 6000  # two events each, more than the 10000 that the queue holds

    async def main():
        await (await Workflow("setup", [set_up_big_batches]).run()).result()
        wf = Workflow("traced", [work])

        async def one():
            await (await wf.run()).result()
        for _ in range(RUNS // 100):
            await asyncio.gather(*(one() for _ in range(100)))
        held.set()

    def done(evs):
        return len(evs) >= 10000

    asyncio.run(main())
    time.sleep(0.5)  # the last batches go out after the queue has drained
    finish()
""")


def test_events_that_a_full_queue_refused_are_counted_in_the_log():
    import re

    out = subprocess.run([sys.executable, "-c", HELD_FIRST_BATCH], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "NO_COLOR": "1", "DROVIK_LOG": "warn"})
    assert out.returncode == 0, out.stderr
    received = len(json.loads(out.stdout.strip().splitlines()[-1])["events"])
    told = [int(n) for n in re.findall(r"langfuse: event queue full; events dropped dropped=(\d+)", out.stderr)]
    assert told and sum(told) + received == 12000, (told, received, out.stderr[-2000:])


# A short script with the default settings: it ends long before the first timed flush.
SHORT_SCRIPT = textwrap.dedent(r"""
    import asyncio, sys
    import drovik
    from drovik import StopEvent, Workflow, step

    @step
    def set_up(ctx, ev):
        drovik.init_langfuse(drovik.LangfuseConfig("pk-lf", "sk-lf-secret", host=sys.argv[1]))
        return StopEvent(result="ok")

    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        await (await Workflow("setup", [set_up]).run()).result()
        await (await Workflow("short", [work]).run()).result()

    asyncio.run(main())
""")


@pytest.mark.parametrize("service", ["answers", "never answers"])
def test_what_is_left_at_exit_is_sent_or_said_to_be_given_up(service):
    import http.server
    import socket
    import threading

    posts = []

    class Ingest(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            posts.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    if service == "answers":
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ingest)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]
    else:
        server = socket.socket()  # takes the connection, never reads or answers
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        port = server.getsockname()[1]
    try:
        out = subprocess.run([sys.executable, "-c", SHORT_SCRIPT, f"http://127.0.0.1:{port}"], capture_output=True,
                             text=True, timeout=120, env={**os.environ, "NO_COLOR": "1", "DROVIK_LOG": "warn"})
    finally:
        if service == "answers":
            server.shutdown()
            server.server_close()
        else:
            server.close()
    assert out.returncode == 0, out.stderr
    if service == "answers":
        sent = [(e["type"], e["body"]["name"]) for body in posts for e in body["batch"]]
        assert ("trace-create", "short") in sent and ("span-create", "work") in sent, sent
    else:
        assert "events given up events=2" in out.stderr, out.stderr
