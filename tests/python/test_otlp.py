"""OTLP span export from Python: the configuration, the set-up errors and, in a child process (the bridge layer
stays attached for the life of a process), run, step and model-call spans received by a loopback gRPC collector
that parses them with the protocol's own message definitions."""
import json
import os
import re
import subprocess
import sys
import textwrap
from concurrent import futures

import grpc
import pytest
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts

import drovik
from drovik import OtlpConfig, init_otlp

HERE = os.path.dirname(os.path.abspath(__file__))


class Collector:
    """TraceService/Export on 127.0.0.1, keeping every request and its metadata."""

    def __init__(self):
        self.requests = []
        self.metadata = []
        handler = grpc.method_handlers_generic_handler(
            "opentelemetry.proto.collector.trace.v1.TraceService",
            {"Export": grpc.unary_unary_rpc_method_handler(
                self.export, request_deserializer=ts.ExportTraceServiceRequest.FromString,
                response_serializer=self.serialize)})
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        self.server.add_generic_rpc_handlers((handler,))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def export(self, request, context):
        self.requests.append(request)
        self.metadata.append(dict(context.invocation_metadata()))
        return ts.ExportTraceServiceResponse()

    def serialize(self, response):
        return response.SerializeToString()

    def stop(self):
        self.server.stop(None)

    def spans(self):
        out = []
        for req in self.requests:
            for rs in req.resource_spans:
                resource = {kv.key: kv.value.string_value for kv in rs.resource.attributes}
                for ss in rs.scope_spans:
                    out += [(resource, ss.scope.name, s) for s in ss.spans]
        return out


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.stop()


class RefusingCollector(Collector):
    """A collector that refuses every export with a status message quoting the request's metadata."""

    def export(self, request, context):
        md = dict(context.invocation_metadata())
        self.requests.append(request)
        context.abort(grpc.StatusCode.UNAUTHENTICATED,
                      f"refused {md.get('authorization')} / key {md.get('x-api-key')} / bare {md.get('authorization', '')[7:]}")


def attrs(span):
    out = {}
    for kv in span.attributes:
        v = kv.value
        out[kv.key] = getattr(v, v.WhichOneof("value"))
    return out


def test_config_is_keyword_only_and_its_repr_hides_credentials():
    c = OtlpConfig(endpoint="http://127.0.0.1:4317", service_name="svc")
    assert repr(c) == "OtlpConfig(endpoint=http://127.0.0.1:4317, service_name=svc)"
    c = OtlpConfig(endpoint="https://user:pw-secret@collector:4317/?api_key=k-secret", service_name="a b")
    assert "secret" not in repr(c)
    assert repr(c).startswith("OtlpConfig(endpoint=https://collector:4317/") and repr(c).endswith(", service_name=a b)")
    with pytest.raises(TypeError):
        OtlpConfig("http://h:1", "svc")
    with pytest.raises(TypeError, match="service_name"):
        OtlpConfig(endpoint="http://h:1", service_name=5)
    with pytest.raises(TypeError, match="endpoint"):
        OtlpConfig(endpoint=None, service_name="svc")
    with pytest.raises(TypeError, match="service_nam"):
        OtlpConfig(endpoint="http://h:1", service_nam="svc")
    with pytest.raises(TypeError, match="config"):
        init_otlp({"endpoint": "http://h:1"})


@pytest.mark.parametrize("endpoint, env, text", [
    ("not a uri", {}, "invalid URI not a uri. Reason invalid uri character"),
    ("http://user:pw-secret@h:port", {}, "invalid URI http://h:port. Reason invalid port"),
    ("http://127.0.0.1:4317", {"OTEL_EXPORTER_OTLP_COMPRESSION": "zstd"},
     "unsupported compression algorithm 'zstd' in OTEL_EXPORTER_OTLP_COMPRESSION"),
    ("http://127.0.0.1:4317", {"OTEL_EXPORTER_OTLP_HEADERS": "authorization"},
     "invalid header list in OTEL_EXPORTER_OTLP_HEADERS"),
    # A usable configuration outside a run: the set-up belongs inside a step or a tool.
    ("http://127.0.0.1:4317", {},
     "no async run time is available: the calling thread does not belong to the async run time"),
])
def test_set_up_errors(monkeypatch, endpoint, env, text):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(RuntimeError) as e:
        init_otlp(OtlpConfig(endpoint=endpoint, service_name="svc"))
    assert str(e.value) == "init_otlp failed: " + text
    assert "secret" not in str(e.value)


CHILD = textwrap.dedent(r"""
    import asyncio, sys
    sys.path.insert(0, sys.argv[2])
    import drovik
    from drovik import (ChatMessage, CompletionModel, OtlpConfig, ProviderOptions, StopEvent, Workflow, init_otlp,
                        step, wrap_with_tracing)
    from mock_openai import MockOpenAI

    cfg = OtlpConfig(endpoint=sys.argv[1], service_name="svc-py")

    @step
    def setup(ctx, ev):
        init_otlp(cfg)
        init_otlp(cfg)  # a second set-up replaces the exporter; the spans still go out once
        return StopEvent(result="ok")

    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        for name, steps in (("setup", [setup]), ("traced", [work])):
            handler = await Workflow(name, steps).run()
            await handler.result()
        with MockOpenAI() as srv:
            model = CompletionModel.openai(
                options=ProviderOptions(api_key="sk-test", base_url=srv.url, model="gpt-mock"))
            await wrap_with_tracing(model, "openai").complete([ChatMessage.user("hi")])

    asyncio.run(main())
    # Nothing waits for the schedule delay: what is queued goes out when the interpreter exits.
""")


def test_spans_reach_the_collector(collector):
    env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000",
               OTEL_EXPORTER_OTLP_HEADERS="authorization=Bearer%20hdr-secret-1,x-tenant=t1")
    env.pop("DROVIK_LOG", None)
    proc = subprocess.run([sys.executable, "-c", CHILD, f"http://127.0.0.1:{collector.port}", HERE],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    assert "hdr-secret-1" not in proc.stdout + proc.stderr

    spans = collector.spans()
    assert spans, "no spans arrived"
    assert all(r["service.name"] == "svc-py" and scope == "drovik" for r, scope, _ in spans)
    assert all(md.get("authorization") == "Bearer hdr-secret-1" and md.get("x-tenant") == "t1"
               for md in collector.metadata)

    runs = [s for _, _, s in spans if s.name == "workflow.run" and attrs(s).get("workflow_name") == "traced"]
    assert len(runs) == 1, [s.name for _, _, s in spans]
    run = runs[0]
    steps = [s for _, _, s in spans if s.name == "workflow.step" and s.trace_id == run.trace_id]
    assert len(steps) == 1
    assert steps[0].parent_span_id == run.span_id
    assert attrs(steps[0])["step_name"] == "work"
    assert steps[0].status.code == steps[0].status.STATUS_CODE_OK
    assert run.start_time_unix_nano <= steps[0].start_time_unix_nano <= steps[0].end_time_unix_nano \
        <= run.end_time_unix_nano

    # The decorator's span (the provider records one of its own as well).
    calls = [s for _, _, s in spans
             if s.name == "llm.complete" and attrs(s)["code.namespace"] == "drovik_telemetry::spans"]
    assert len(calls) == 1
    a = attrs(calls[0])
    assert a["provider"] == "openai" and a["model"] == "gpt-mock" and "duration_ms" in a
    # The provider's own span is a child of the decorator's, in the same trace.
    own = [s for _, _, s in spans
           if s.name == "llm.complete" and attrs(s)["code.namespace"] != "drovik_telemetry::spans"]
    assert len(own) == 1
    assert own[0].trace_id == calls[0].trace_id and own[0].parent_span_id == calls[0].span_id
    assert calls[0].start_time_unix_nano <= own[0].start_time_unix_nano <= own[0].end_time_unix_nano \
        <= calls[0].end_time_unix_nano


def test_a_refused_export_is_logged_without_the_configured_headers():
    refusing = RefusingCollector()
    try:
        env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000", NO_COLOR="1", DROVIK_LOG="info",
                   OTEL_EXPORTER_OTLP_HEADERS="authorization=Bearer%20hdr-secret-2,x-api-key=key-secret-3")
        proc = subprocess.run([sys.executable, "-c", CHILD, f"http://127.0.0.1:{refusing.port}", HERE],
                              capture_output=True, text=True, timeout=120, env=env)
    finally:
        refusing.stop()
    assert proc.returncode == 0, proc.stderr
    assert refusing.requests, "no export was tried"
    assert "OTLP export failed" in proc.stderr + proc.stdout
    assert "hdr-secret-2" not in proc.stdout + proc.stderr and "key-secret-3" not in proc.stdout + proc.stderr


# The beginning of the child programs below: the exporter set up in a plain step (where it must be), against the
# collector at argv[1]; argv[2] is this directory, for the mock servers.
SET_UP = textwrap.dedent(r"""
    import asyncio, sys
    sys.path.insert(0, sys.argv[2])
    from drovik import OtlpConfig, StopEvent, Workflow, init_otlp, step

    @step
    def setup(ctx, ev):
        init_otlp(OtlpConfig(endpoint=sys.argv[1], service_name="svc-py"))
        return StopEvent(result="ok")

    async def set_up():
        await (await Workflow("setup", [setup]).run()).result()
""")


STEP_CALLS = SET_UP + textwrap.dedent(r"""
    from drovik import ChatMessage, CompletionModel, Event, ProviderOptions, wrap_with_tracing
    from mock_openai import MockOpenAI

    class Middle(Event):
        pass

    async def main():
        await set_up()
        loop = asyncio.get_running_loop()
        with MockOpenAI() as srv:
            model = CompletionModel.openai(
                options=ProviderOptions(api_key="sk-test", base_url=srv.url, model="gpt-mock"))

            @step
            async def ask(ctx, ev) -> Middle:
                await wrap_with_tracing(model, "openai").complete([ChatMessage.user("hi")])
                return Middle()

            @step
            def ask_plain(ctx, ev: Middle) -> StopEvent:
                async def call():
                    return await model.complete([ChatMessage.user("hi")])
                asyncio.run_coroutine_threadsafe(call(), loop).result(timeout=30)
                return StopEvent(result="done")

            await (await Workflow("traced", [ask, ask_plain]).run()).result()

    asyncio.run(main())
""")


def test_model_calls_made_in_steps_are_children_of_the_step_span(collector):
    """A coroutine step's and a plain step's model calls belong to the run's trace, under the step's span; the
    decorator's span still sits over the provider's own."""
    env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000")
    env.pop("DROVIK_LOG", None)
    proc = subprocess.run([sys.executable, "-c", STEP_CALLS, f"http://127.0.0.1:{collector.port}", HERE],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    spans = [s for _, _, s in collector.spans()]
    run = [s for s in spans if s.name == "workflow.run" and attrs(s).get("workflow_name") == "traced"][0]
    steps = {attrs(s)["step_name"]: s for s in spans if s.name == "workflow.step" and s.trace_id == run.trace_id}
    assert set(steps) == {"ask", "ask_plain"}
    calls = [s for s in spans if s.name == "llm.complete"]
    assert len(calls) == 3 and all(c.trace_id == run.trace_id for c in calls)
    decorator = [c for c in calls if attrs(c)["code.namespace"] == "drovik_telemetry::spans"]
    assert len(decorator) == 1 and decorator[0].parent_span_id == steps["ask"].span_id
    own = {c.parent_span_id for c in calls if c is not decorator[0]}
    assert own == {decorator[0].span_id, steps["ask_plain"].span_id}


@pytest.mark.parametrize("fn, phrases", [
    (init_otlp, ["plain `def` step", "DROVIK_LOG=warn"]),
    (drovik.init_langfuse, ["plain `def` step"]),
])
def test_the_set_up_docstrings_say_where_to_call_them(fn, phrases):
    doc = " ".join(fn.__doc__.split())
    assert [p for p in phrases if p not in doc] == []


PIPELINE_CHILD = SET_UP + textwrap.dedent(r"""
    from pipeline_defs import run_nested_pipeline

    async def main():
        await set_up()
        await run_nested_pipeline()

    asyncio.run(main())
""")

# The spans of pipeline_defs.nested_pipeline: (span, the attribute that tells it from its namesakes) -> its
# parent, told the same way.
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
    (("workflow.subworkflow", "sub"), ("workflow.run", "outer")),
    (("workflow.run", "inner"), ("workflow.subworkflow", "sub")),
    (("workflow.step", "leaf_inner"), ("workflow.run", "inner")),
    (("workflow.parallel_subworkflows", "fan"), ("workflow.run", "fanout")),
    (("workflow.run", "inner2"), ("workflow.parallel_subworkflows", "fan")),
    (("workflow.step", "leaf_inner2"), ("workflow.run", "inner2")),
]


def span_label(span):
    a = attrs(span)
    for key in ("pipeline_name", "stage_name", "workflow_name", "step_name"):
        if key in a:
            return a[key]
    return None


@pytest.fixture(scope="module")
def pipeline_spans():
    c = Collector()
    try:
        env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000")
        env.pop("DROVIK_LOG", None)
        proc = subprocess.run([sys.executable, "-c", PIPELINE_CHILD, f"http://127.0.0.1:{c.port}", HERE],
                              capture_output=True, text=True, timeout=120, env=env)
        assert proc.returncode == 0, proc.stderr
        spans = [s for _, _, s in c.spans()]
    finally:
        c.stop()
    by_key = {}
    for s in spans:
        if s.name.startswith(("pipeline.", "workflow.")) and span_label(s) != "setup":
            key = (s.name, span_label(s))
            assert key not in by_key, key
            by_key[key] = s
    return by_key


@pytest.mark.parametrize("child, parent", PIPELINE_TREE, ids=[f"{c[0]}:{c[1]}" for c, _ in PIPELINE_TREE])
def test_pipeline_spans_sit_under_their_parent_in_the_pipeline_trace(pipeline_spans, child, parent):
    root = pipeline_spans[("pipeline.run", "pipe")]
    assert root.parent_span_id == b""
    span, up = pipeline_spans[child], pipeline_spans[parent]
    assert (span.trace_id, span.parent_span_id) == (root.trace_id, up.span_id)
    assert up.start_time_unix_nano <= span.start_time_unix_nano <= span.end_time_unix_nano <= up.end_time_unix_nano


LEFT_BEHIND = SET_UP + textwrap.dedent(r"""
    import contextvars
    from drovik import ChatMessage, CompletionModel, ProviderOptions
    from mock_openai import MockOpenAI

    kept = []

    async def main():
        await set_up()
        loop = asyncio.get_running_loop()
        with MockOpenAI() as srv:
            model = CompletionModel.openai(
                options=ProviderOptions(api_key="sk-test", base_url=srv.url, model="gpt-mock"))
            leave = {
                "task": lambda ctx: loop.create_task(asyncio.Event().wait()),
                "stream": lambda ctx: model.stream([ChatMessage.user("hi")]),
                "context_copy": lambda ctx: contextvars.copy_context(),
                "ctx": lambda ctx: ctx,
                "state": lambda ctx: ctx.state,
            }
            for name, make in leave.items():
                @step
                async def coroutine_step(ctx, ev, make=make):
                    kept.append(make(ctx))
                    return StopEvent(result="done")

                @step
                def plain_step(ctx, ev, make=make):
                    kept.append(loop.call_soon_threadsafe(lambda: None) if name == "task" else make(ctx))
                    return StopEvent(result="done")

                for s in (coroutine_step, plain_step):
                    await (await Workflow(name, [s]).run()).result()
            # Still held when the exit hook sends what is queued.
            await asyncio.sleep(0.2)

    asyncio.run(main())
""")


def test_runs_end_their_spans_while_what_their_steps_left_behind_lives_on(collector):
    """A task, an unread stream, a copy of the context, the ctx object or its state that a step leaves behind
    holds neither the step's span nor the run's open: both are exported when the run ends."""
    env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000")
    env.pop("DROVIK_LOG", None)
    proc = subprocess.run([sys.executable, "-c", LEFT_BEHIND, f"http://127.0.0.1:{collector.port}", HERE],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    spans = [s for _, _, s in collector.spans()]
    runs = {s.span_id: attrs(s)["workflow_name"] for s in spans if s.name == "workflow.run"}
    exported = sorted((runs.get(s.parent_span_id), attrs(s)["step_name"]) for s in spans if s.name == "workflow.step")
    assert exported == sorted((name, s) for name in ("task", "stream", "context_copy", "ctx", "state")
                              for s in ("coroutine_step", "plain_step"))


SWITCH_FROM_SILENT = textwrap.dedent(r"""
    import asyncio, sys
    from drovik import OtlpConfig, StopEvent, Workflow, init_otlp, step

    def set_up(endpoint):
        @step
        def setup(ctx, ev):
            init_otlp(OtlpConfig(endpoint=endpoint, service_name="svc-py"))
            return StopEvent(result="ok")
        return Workflow("setup", [setup])

    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        await (await set_up(sys.argv[1]).run()).result()
        await (await Workflow("before", [work]).run()).result()
        await asyncio.sleep(0.3)  # its export to the silent collector is under way
        await (await set_up(sys.argv[2]).run()).result()
        await (await Workflow("after", [work]).run()).result()

    asyncio.run(main())
""")


class SilentCollector(Collector):
    """Takes every export and never answers it (until stopped)."""

    def __init__(self):
        import threading

        self.release = threading.Event()
        super().__init__()

    def export(self, request, context):
        self.requests.append(request)
        self.release.wait()
        return ts.ExportTraceServiceResponse()

    def stop(self):
        self.release.set()
        super().stop()


def test_a_new_set_up_does_not_wait_for_the_collector_it_replaces(collector):
    """The set-up that replaces an exporter whose collector never answers returns without waiting for it (here its
    export waits ten minutes for its answer), and the spans after it reach the new collector."""
    silent = SilentCollector()
    try:
        env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="50", OTEL_BSP_EXPORT_TIMEOUT="600000",
                   OTEL_EXPORTER_OTLP_TIMEOUT="600000")
        env.pop("DROVIK_LOG", None)
        proc = subprocess.run([sys.executable, "-c", SWITCH_FROM_SILENT, f"http://127.0.0.1:{silent.port}",
                               f"http://127.0.0.1:{collector.port}"], capture_output=True, text=True, timeout=120,
                              env=env)
    finally:
        silent.stop()
    assert proc.returncode == 0, proc.stderr
    assert silent.requests, "no export reached the silent collector"
    names = {attrs(s).get("workflow_name") for _, _, s in collector.spans() if s.name == "workflow.run"}
    assert "after" in names and "before" not in names


ONE_RUN = SET_UP + textwrap.dedent(r"""
    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        await set_up()
        await (await Workflow("traced", [work]).run()).result()

    asyncio.run(main())
""")


@pytest.mark.parametrize("env", [
    {"OTEL_BSP_EXPORT_TIMEOUT": "18446744073709551615"},
    {"OTEL_EXPORTER_OTLP_TIMEOUT": "18446744073709551615"},
    {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT": "9223372036854775808"},
    {"OTEL_BSP_SCHEDULE_DELAY": "18446744073709551615"},
], ids=lambda env: next(iter(env)))
def test_limits_too_long_to_come_are_no_limits(collector, env):
    """A time limit or delay beyond any clock, as one writes for "none", leaves exports to run as without it."""
    proc = subprocess.run([sys.executable, "-c", ONE_RUN, f"http://127.0.0.1:{collector.port}", HERE],
                          capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in dict(os.environ, **env).items() if k != "DROVIK_LOG"})
    assert proc.returncode == 0, proc.stderr
    assert "OTLP export failed" not in proc.stderr
    assert "traced" in {attrs(s).get("workflow_name") for _, _, s in collector.spans() if s.name == "workflow.run"}


FAILING_STEPS = SET_UP + textwrap.dedent(r"""
    import json

    async def main():
        await set_up()
        for name, text in json.loads(sys.argv[3]).items():
            @step
            def fails(ctx, ev, text=text):
                raise ValueError(text)

            try:
                await (await Workflow(name, [fails]).run()).result()
            except RuntimeError:
                pass

    asyncio.run(main())
""")


def test_exported_spans_mask_the_credentials_that_step_failures_quote(collector):
    """A step's failure text goes out as an event of its span: the URL's user info and key parameters, and a bearer
    token, are masked there as they are in the log line."""
    failures = {
        "userinfo": ("cannot reach https://bob:pw-secret-1@db.example/x?y=1", "https://db.example/x?y=1"),
        "query": ("GET https://db.example/v1?api_key=key-secret-2&x=1 failed", "api_key=REDACTED&x=1"),
        "bearer": ("refused header Bearer tok-secret-3abcdef", "[REDACTED]"),
    }
    env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000")
    env.pop("DROVIK_LOG", None)
    proc = subprocess.run([sys.executable, "-c", FAILING_STEPS, f"http://127.0.0.1:{collector.port}", HERE,
                           json.dumps({k: v for k, (v, _) in failures.items()})],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    exported = [str(req) for req in collector.requests]
    assert exported and not any("secret" in text for text in exported)
    for name, (_, masked) in failures.items():
        runs = [s for _, _, s in collector.spans() if s.name == "workflow.run" and attrs(s)["workflow_name"] == name]
        events = [attrs(e) for _, _, s in collector.spans() if s.trace_id == runs[0].trace_id for e in s.events
                  if e.name == "step failed"]
        assert len(events) == 1 and masked in events[0]["error"], (name, events)


@pytest.mark.parametrize("collector_kind, env", [
    ("silent", {}),  # the export waits past the exit's own wait
    ("silent", {"OTEL_EXPORTER_OTLP_TIMEOUT": "300"}),
    ("refused", {}),
])
def test_spans_that_never_reach_the_collector_are_not_given_up_silently(collector_kind, env):
    import socket
    silent = SilentCollector() if collector_kind == "silent" else None
    if silent:
        port = silent.port
    else:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    try:
        child_env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000", NO_COLOR="1", DROVIK_LOG="info", **env)
        proc = subprocess.run([sys.executable, "-c", ONE_RUN, f"http://127.0.0.1:{port}", HERE],
                              capture_output=True, text=True, timeout=120, env=child_env)
    finally:
        if silent:
            silent.stop()
    assert proc.returncode == 0, proc.stderr
    warned = [line for line in proc.stderr.splitlines() if "WARN" in line and "drovik_otlp::export" in line]
    assert warned, proc.stderr


MANY_RUNS = SET_UP + textwrap.dedent(r"""
    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        await set_up()
        for _ in range(20):
            await (await Workflow("traced", [work]).run()).result()
        print("ran", flush=True)
        sys.stdin.readline()  # until the collector has been told to answer

    asyncio.run(main())
""")


@pytest.mark.parametrize("answer", ["release", "never"])
def test_spans_that_a_full_queue_refused_are_counted_in_the_log(answer):
    """A collector slower than the spans come: what its queue of four could not take is lost, and the log says how
    many, after the export in progress has returned or, when it never does, as the process exits."""
    held = SilentCollector()
    try:
        env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000", OTEL_BSP_MAX_QUEUE_SIZE="4",
                   OTEL_BSP_MAX_EXPORT_BATCH_SIZE="2", NO_COLOR="1", DROVIK_LOG="info")
        proc = subprocess.Popen([sys.executable, "-c", MANY_RUNS, f"http://127.0.0.1:{held.port}", HERE],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env)
        assert proc.stdout.readline().strip() == "ran"
        if answer == "release":
            held.release.set()
        _, err = proc.communicate("go\n", timeout=120)
    finally:
        held.stop()
    assert proc.returncode == 0, err
    told = [int(n) for n in re.findall(r"OTLP span queue full; spans dropped dropped=(\d+)", err)]
    assert told and sum(told) >= 20, err


# Sets up the exporter named by argv[2] in a step, runs one workflow and forks; the child, which does nothing of the
# module's, writes its standard error to the file argv[3] and exits as a Python program does.
FORK_AFTER_EXPORT = textwrap.dedent(r"""
    import asyncio, os, sys
    import drovik
    from drovik import StopEvent, Workflow, step

    @step
    def setup(ctx, ev):
        if sys.argv[2] == "otlp":
            drovik.init_otlp(drovik.OtlpConfig(endpoint=sys.argv[1], service_name="svc-py"))
        else:
            drovik.init_langfuse(drovik.LangfuseConfig("pk", "sk", host=sys.argv[1], flush_interval_ms=60000))
        return StopEvent(result="ok")

    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        await (await Workflow("setup", [setup]).run()).result()
        await (await Workflow("traced", [work]).run()).result()

    asyncio.run(main())
    pid = os.fork()
    if pid == 0:
        with open(sys.argv[3], "w") as err:
            os.dup2(err.fileno(), 2)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)
""")


class Ingest:
    """A Langfuse ingestion endpoint on 127.0.0.1 that takes every batch."""

    def __init__(self):
        import http.server
        import threading

        batches = self.batches = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                batches.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def runs(self):
        return [e["body"]["name"] for b in self.batches for e in b["batch"] if e["type"] == "trace-create"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("exporter", ["otlp", "langfuse"])
def test_a_forked_child_exits_without_waiting_for_the_exporter_it_inherited(exporter, tmp_path):
    """The child of a fork has the exporter's exit hook but not its threads: it neither waits for them nor reports
    the parent's queued spans as given up, and the parent still sends them once."""
    service = Collector() if exporter == "otlp" else Ingest()
    child_err = tmp_path / "child.err"
    try:
        endpoint = f"http://127.0.0.1:{service.port}" if exporter == "otlp" else service.url
        env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000", NO_COLOR="1", DROVIK_LOG="info")
        proc = subprocess.run([sys.executable, "-c", FORK_AFTER_EXPORT, endpoint, exporter, str(child_err)],
                              capture_output=True, text=True, timeout=120, env=env)
        if exporter == "otlp":
            runs = [attrs(s)["workflow_name"] for _, _, s in service.spans() if s.name == "workflow.run"]
        else:
            runs = service.runs()
    finally:
        service.stop()
    assert proc.returncode == 0, proc.stderr
    assert "child status 0" in proc.stdout
    assert "WARN" not in child_err.read_text(), child_err.read_text()
    assert runs.count("traced") == 1, runs


# Both exporters set up in one step against the services at argv[1] (OTLP) and argv[2] (Langfuse); one run, then
# the interpreter exits with its spans still queued in both.
BOTH_EXPORTERS = textwrap.dedent(r"""
    import asyncio, sys
    import drovik
    from drovik import StopEvent, Workflow, step

    @step
    def setup(ctx, ev):
        drovik.init_otlp(drovik.OtlpConfig(endpoint=sys.argv[1], service_name="svc-py"))
        drovik.init_langfuse(drovik.LangfuseConfig("pk", "sk", host=sys.argv[2], flush_interval_ms=60000))
        return StopEvent(result="ok")

    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        await (await Workflow("setup", [setup]).run()).result()
        await (await Workflow("traced", [work]).run()).result()

    asyncio.run(main())
""")


def test_the_exit_sends_what_every_exporter_holds_at_once():
    """Each service answers only once the other has received what the exit sends it: the exit must have both
    exporters sending at the same time, as it does when neither answers (it then waits its time limit once, not
    once per exporter). Both get their spans, and nothing is said to be given up."""
    import threading

    otlp_in, langfuse_in = threading.Event(), threading.Event()

    class WaitingCollector(Collector):
        def export(self, request, context):
            otlp_in.set()
            langfuse_in.wait(60)
            return super().export(request, context)

    collector, ingest = WaitingCollector(), Ingest()
    answer = ingest.server.RequestHandlerClass.do_POST

    def do_post(handler):
        langfuse_in.set()
        otlp_in.wait(60)
        answer(handler)
    ingest.server.RequestHandlerClass.do_POST = do_post
    try:
        env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000", NO_COLOR="1", DROVIK_LOG="info")
        proc = subprocess.run([sys.executable, "-c", BOTH_EXPORTERS, f"http://127.0.0.1:{collector.port}", ingest.url],
                              capture_output=True, text=True, timeout=120, env=env)
        otlp_runs = [attrs(s)["workflow_name"] for _, _, s in collector.spans() if s.name == "workflow.run"]
        langfuse_runs = ingest.runs()
    finally:
        otlp_in.set(), langfuse_in.set()
        collector.stop()
        ingest.stop()
    assert proc.returncode == 0, proc.stderr
    assert "given up" not in proc.stderr, proc.stderr
    assert "traced" in otlp_runs and "traced" in langfuse_runs, (otlp_runs, langfuse_runs)


class BareHttp2:
    """An HTTP/2 endpoint on 127.0.0.1 that answers every request with the given response frames (a collector
    behind a proxy that answers in its place): no gRPC status of its own, or a reply gRPC cannot read."""

    @staticmethod
    def frame(kind, flags, stream, payload=b""):
        return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload

    @staticmethod
    def header(name, value):  # a literal field, not indexed, in HPACK's plain form
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

    def __init__(self, answer):
        import socket
        import threading

        self.answer = answer
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        import threading

        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        def read(n):
            out = b""
            while len(out) < n:
                got = conn.recv(n - len(out))
                if not got:
                    raise EOFError
                out += got
            return out
        try:
            read(24)  # the client's preface
            conn.sendall(self.frame(4, 0, 0))
            while True:
                head = read(9)
                kind, flags, stream = head[3], head[4], int.from_bytes(head[5:], "big") & 0x7FFFFFFF
                payload = read(int.from_bytes(head[:3], "big"))
                if kind == 4 and not flags & 1:  # SETTINGS: acknowledged
                    conn.sendall(self.frame(4, 1, 0))
                elif kind == 6 and not flags & 1:  # PING
                    conn.sendall(self.frame(6, 1, 0, payload))
                elif kind in (0, 1) and flags & 1:  # the request is complete
                    conn.sendall(self.answer(self, stream))
        except (EOFError, OSError):
            pass

    def stop(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def http_status(code, *headers):
    # ":status" by its static table index (8), the value as a literal.
    return lambda h2, stream: h2.frame(1, 5, stream, b"\x08" + bytes([len(code)]) + code
                                       + b"".join(h2.header(k, v) for k, v in headers))


class AnsweringCollector(Collector):
    """A gRPC collector whose reply to every export is the given bytes."""

    def __init__(self, reply):
        self.reply = reply
        super().__init__()

    def serialize(self, response):
        return self.reply


def partly_rejected(n, why):
    r = ts.ExportTraceServiceResponse()
    r.partial_success.rejected_spans = n
    r.partial_success.error_message = why
    return r.SerializeToString()


@pytest.mark.parametrize("service, told", [
    (lambda: BareHttp2(http_status(b"500", (b"content-type", b"text/plain"))),
     r"OTLP export failed code=2 error=Received http2 header with status: 500 spans=2"),
    (lambda: BareHttp2(http_status(b"429", (b"retry-after", b"30"))),
     r"OTLP export failed code=14 error=Received http2 header with status: 429 spans=2"),
    (lambda: BareHttp2(http_status(b"200", (b"content-type", b"application/grpc"), (b"grpc-status", b"14"),
                                   (b"grpc-message", b"busy"))),
     r"OTLP export failed code=14 error=busy spans=2"),
    (lambda: AnsweringCollector(b"\x0a\xff\xff\x01"),  # a length beyond the reply
     r"OTLP export failed code=\d+ error=.* spans=2"),
    (lambda: AnsweringCollector(partly_rejected(1, "too old")),
     r"OTLP collector rejected some spans rejected=1 error=too old"),
], ids=["http 500", "http 429 retry-after", "grpc unavailable", "malformed reply", "partly rejected"])
def test_a_collector_that_refuses_or_answers_badly_is_reported(service, told):
    """What the collector, or a proxy in its place, answers instead of taking the spans is a warning, never a
    quiet success, and the process neither waits for it nor says the spans were given up."""
    svc = service()
    try:
        env = dict(os.environ, OTEL_BSP_SCHEDULE_DELAY="60000", NO_COLOR="1", DROVIK_LOG="info")
        proc = subprocess.run([sys.executable, "-c", ONE_RUN, f"http://127.0.0.1:{svc.port}", HERE],
                              capture_output=True, text=True, timeout=120, env=env)
    finally:
        svc.stop()
    assert proc.returncode == 0, proc.stderr
    assert re.search(told, proc.stderr), proc.stderr
    assert "given up" not in proc.stderr, proc.stderr
