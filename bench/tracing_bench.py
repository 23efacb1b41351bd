"""Added cost of span export: a traced model call and a one-step workflow run with OTLP export off and on.

Run: python bench/tracing_bench.py [calls]  (after installing the module).
A local OpenAI-format server (tests/python/mock_openai.py) and a loopback OTLP/gRPC collector (grpcio, parsing
nothing but counting the spans it receives) run in child processes, so their work does not compete for this
interpreter's lock. The same process first measures with tracing off, then calls init_otlp (inside a step, where
the set-up belongs) and measures again:

  model call      await wrap_with_tracing(model, "openai").complete(messages)
  workflow step   await (await Workflow("w", [step]).run()).result() for a one-step workflow

Prints the time per call of each (best of five runs) and the ratio on/off.
"""
import asyncio
import atexit
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")

import drovik  # noqa: E402
from drovik import (ChatMessage, CompletionModel, OtlpConfig, ProviderOptions, StopEvent, Workflow,  # noqa: E402
                    init_otlp, step, wrap_with_tracing)

SERVER = """
import sys
sys.path.insert(0, {path!r})
from mock_openai import MockOpenAI
srv = MockOpenAI()
print(srv.url, flush=True)
sys.stdin.read()
srv.close()
"""

COLLECTOR = """
import sys
from concurrent import futures
import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts
count = [0]
def export(req, ctx):
    count[0] += sum(len(ss.spans) for rs in req.resource_spans for ss in rs.scope_spans)
    return ts.ExportTraceServiceResponse()
handler = grpc.method_handlers_generic_handler("opentelemetry.proto.collector.trace.v1.TraceService", {
    "Export": grpc.unary_unary_rpc_method_handler(export, request_deserializer=ts.ExportTraceServiceRequest.FromString,
                                                  response_serializer=ts.ExportTraceServiceResponse.SerializeToString)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
server.add_generic_rpc_handlers((handler,))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
print(count[0], flush=True)
server.stop(None)
"""


def child(code):
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip()


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        asyncio.run(fn())
        best = min(best, time.perf_counter() - t0)
    return best


@step
def only(ctx, ev):
    return StopEvent(result=1)


def variants(model, calls):
    async def model_calls():
        for i in range(calls):
            assert (await model.complete([ChatMessage.user(f"q{i}")])).content

    async def workflow_runs():
        wf = Workflow("w", [only])
        for _ in range(calls):
            await (await wf.run()).result()

    return [("model call", model_calls), ("workflow step", workflow_runs)]


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    server, url = child(SERVER.format(path=TESTS))
    collector, port = child(COLLECTOR)

    def stop_children():
        # Registered before init_otlp, so it runs after the module's exit flush has sent the last spans.
        server.stdin.close()
        server.wait(10)
        collector.stdin.close()
        received = collector.stdout.readline().strip()
        collector.wait(10)
        print(f"  the collector received {received} spans")

    atexit.register(stop_children)
    model = wrap_with_tracing(CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url)), "openai")
    results = {}
    for phase in ("off", "on"):
        if phase == "on":
            @step
            def setup(ctx, ev):
                init_otlp(OtlpConfig(endpoint=f"http://127.0.0.1:{port}", service_name="bench"))
                return StopEvent(result=None)

            async def set_up():
                await (await Workflow("setup", [setup]).run()).result()

            asyncio.run(set_up())
        for name, fn in variants(model, calls):
            asyncio.run(fn())  # warm up
            results[(name, phase)] = best_of(5, fn) / calls
    print(f"{calls} sequential calls per run, best of 5; OTLP export to a loopback collector when on")
    for name in ("model call", "workflow step"):
        off, on = results[(name, "off")], results[(name, "on")]
        print(f"  {name:14s} off {off * 1e6:9.1f} us   on {on * 1e6:9.1f} us   x{on / off:5.2f}")

if __name__ == "__main__":
    main()
