"""init_prometheus in a child process (the exporter is process-wide): the scrape endpoint on the loopback
interface, parsed with the reference exposition parser."""
import socket
import subprocess
import sys
import textwrap

import pytest
from prometheus_client.parser import text_string_to_metric_families

import drovik


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_argument_errors():
    with pytest.raises(TypeError, match="port"):
        drovik.init_prometheus("9000")
    with pytest.raises(OverflowError):
        drovik.init_prometheus(65536)
    with pytest.raises(OverflowError):
        drovik.init_prometheus(-1)


CHILD = textwrap.dedent(r"""
    import json, socket, sys, urllib.request, urllib.error
    import drovik
    port, busy = int(sys.argv[1]), int(sys.argv[2])
    out = {}
    holder = socket.socket()
    holder.bind(("127.0.0.1", busy))
    holder.listen()
    try:
        drovik.init_prometheus(busy)
    except RuntimeError as e:
        out["busy"] = str(e)
    drovik.init_prometheus(port)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        out["type"] = r.headers["Content-Type"]
        out["empty"] = r.read().decode()
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/nope", timeout=10)
    except urllib.error.HTTPError as e:
        out["missing"] = e.code
    try:
        drovik.init_prometheus(0)
    except RuntimeError as e:
        out["second"] = str(e)
    # The Langfuse exporter counts what it cannot deliver; nothing listens on `busy` once it is closed.
    holder.close()
    import asyncio
    from drovik import StopEvent, Workflow, step
    @step
    def setup(ctx, ev):
        drovik.init_langfuse(drovik.LangfuseConfig("pk", "sk", host=f"http://127.0.0.1:{busy}", batch_size=1))
        return StopEvent(result=None)
    async def main():
        for name in ("setup", "traced"):  # the second run's spans reach the exporter
            h = await Workflow(name, [setup]).run()
            await h.result()
    asyncio.run(main())
    import time
    deadline = time.monotonic() + 20
    text = ""
    while time.monotonic() < deadline and "drovik_langfuse_events_failed_total" not in text:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            text = r.read().decode()
        time.sleep(0.02)
    out["after"] = text
    print(json.dumps(out))
""")


def test_scrape_endpoint():
    port, busy = free_port(), free_port()
    proc = subprocess.run([sys.executable, "-c", CHILD, str(port), str(busy)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    import json

    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["busy"].startswith("init_prometheus failed: failed to create HTTP listener: ")
    assert out["type"].startswith("text/plain")
    assert out["empty"] == ""
    assert out["missing"] == 404
    assert out["second"] == ("init_prometheus failed: failed to install exporter as global recorder: attempted to "
                             "set a recorder after the metrics system was already initialized")
    families = {f.name: f for f in text_string_to_metric_families(out["after"])}
    failed = families["drovik_langfuse_events_failed"]
    assert failed.type == "counter"
    assert [s.value for s in failed.samples if s.name.endswith("_total")][0] >= 1
