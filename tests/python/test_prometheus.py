"""init_prometheus in a child process (the exporter is process-wide): the scrape endpoint on the loopback
interface, parsed with the reference exposition parser."""
import socket
import subprocess
import sys
import textwrap

import pytest
from prometheus_client.parser import text_string_to_metric_families

import drovik
from private_helpers import LOAD_HELPERS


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
    try:  # the port that the first call serves is bound: the listener fails before the recorder is looked at
        drovik.init_prometheus(port)
    except RuntimeError as e:
        out["same"] = str(e)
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
    assert out["same"].startswith("init_prometheus failed: failed to create HTTP listener: "), out["same"]
    families = {f.name: f for f in text_string_to_metric_families(out["after"])}
    failed = families["drovik_langfuse_events_failed"]
    assert failed.type == "counter"
    assert [s.value for s in failed.samples if s.name.endswith("_total")][0] >= 1


# Idle and slow clients: the listener's limits shortened through the private helper module, then silent
# connections, a request head that never ends and one sent a byte at a time; each must be closed by the
# listener (the client sees the end of the stream), and a scrape still gets its answer afterwards. With a long
# deadline and a bound of 4, connections beyond the bound are closed at once while the first 4 are held.
IDLE = LOAD_HELPERS + textwrap.dedent(r"""
    import json, os, socket, sys, time, urllib.request
    import drovik
    port, mode = int(sys.argv[1]), sys.argv[2]

    def closed_by_server(s):
        s.settimeout(60)  # far beyond the deadline: only a listener that never closes runs into it
        try:
            while s.recv(1024):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def open_sockets():
        n = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                n += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
            except OSError:  # the descriptor of the listing itself, closed by now
                pass
        return n

    out = {}
    if mode == "deadline":
        helpers.prometheus_limits(300, 300, 64)
        drovik.init_prometheus(port)
        silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(50)]
        partial = socket.create_connection(("127.0.0.1", port))
        partial.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        drip = socket.create_connection(("127.0.0.1", port))
        for ch in b"GET /metrics HTTP/1.1\r\nHost: x\r\n" * 4:
            try:
                drip.sendall(bytes([ch]))
            except OSError:
                break
            time.sleep(0.02)
        out["silent"] = sum(closed_by_server(s) for s in silent)
        out["partial"] = closed_by_server(partial)
        out["drip"] = closed_by_server(drip)
    else:
        helpers.prometheus_limits(600000, 600000, 4)
        drovik.init_prometheus(port)
        base = open_sockets()  # the listener
        held = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
        extra = [socket.create_connection(("127.0.0.1", port)) for _ in range(20)]
        out["shed"] = sum(closed_by_server(s) for s in extra)
        for s in extra:
            s.close()

        def server_side():
            return open_sockets() - base - len(held)

        def wait_for(cond):
            deadline = time.monotonic() + 30
            while not cond() and time.monotonic() < deadline:
                time.sleep(0.02)

        # This process holds the client end of each held connection and, in the listener, its other end.
        wait_for(lambda: server_side() <= len(held))
        out["held_server_side"] = server_side()
        for s in held:
            s.close()
        held = []
        wait_for(lambda: server_side() == 0)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as r:
        out["scrape"] = r.status
    print(json.dumps(out))
""")


@pytest.mark.parametrize("mode, expected", [
    ("deadline", {"silent": 50, "partial": True, "drip": True, "scrape": 200}),
    ("bound", {"shed": 20, "held_server_side": 4, "scrape": 200}),
])
def test_idle_clients_cannot_hold_the_endpoint(mode, expected):
    import json

    proc = subprocess.run([sys.executable, "-c", IDLE, str(free_port()), mode], capture_output=True, text=True,
                          timeout=240)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == expected
