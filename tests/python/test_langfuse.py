"""The Langfuse exporter from Python: its configuration and, in a child process (the span layer stays attached
for the life of a process), run and step spans posted to a loopback ingestion endpoint."""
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


CHILD = textwrap.dedent(r"""
    import asyncio, base64, http.server, json, threading, time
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

    @step
    def work(ctx, ev):
        return StopEvent(result="done")

    async def main():
        for name, steps in (("setup", [setup]), ("traced", [work])):
            handler = await Workflow(name, steps).run()
            await handler.result()

    asyncio.run(main())
    deadline = time.monotonic() + 20
    def events():
        return [e for _, _, body in posts for e in body["batch"]]
    while time.monotonic() < deadline and not any(
            e["type"] == "trace-create" and e["body"]["name"] == "traced" for e in events()):
        time.sleep(0.02)
    server.shutdown()
    print(json.dumps({"paths": sorted({p for p, _, _ in posts}), "auth": sorted({a for _, a, _ in posts}),
                      "events": events()}))
""")


def test_run_and_step_spans_reach_the_ingestion_endpoint():
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    import base64
    import json

    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["paths"] == ["/api/public/ingestion"]
    assert result["auth"] == ["Basic " + base64.b64encode(b"pk-lf:sk-lf-secret").decode()]
    events = result["events"]
    traces = [e for e in events if e["type"] == "trace-create" and e["body"]["name"] == "traced"]
    assert len(traces) == 1
    trace_id = traces[0]["body"]["id"]
    steps = [e for e in events if e["type"] == "span-create" and e["body"]["traceId"] == trace_id]
    assert [s["body"]["name"] for s in steps] == ["work"]
    assert steps[0]["body"]["parentObservationId"] == trace_id
    assert "sk-lf-secret" not in out.stderr
