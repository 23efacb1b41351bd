"""Peer execution: round-trip cost of a remote no-op sub-workflow over gRPC and over HTTP/JSON, next to the same
sub-workflow run locally, all measured in the same run; then 64 concurrent tasks calling the peer.

Run: python bench/peer_bench.py [rounds]  (after installing the module; default 300 rounds). The peer is the node
of tests/python/peer_node.py in a process of its own on loopback. Its HTTP/JSON side is a small asyncio shim in
that process that forwards each request to the node's own gRPC service, so the HTTP/JSON figure includes one more
loopback gRPC hop. Printed per path: mean time per round trip and its ratio to the local run.
"""
import asyncio
import os
import pathlib
import socket
import subprocess
import sys
import time

import drovik
from drovik import DrovikPeerClient, HttpPeerClient, StopEvent, SubWorkflowRequest, Workflow, step

NODE = pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "peer_node.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@step
def noop(ctx, ev):
    return StopEvent(result=None)


async def mean_time(fn, rounds):
    for _ in range(min(20, rounds)):  # warm up connections and caches
        await fn()
    start = time.perf_counter()
    for _ in range(rounds):
        await fn()
    return (time.perf_counter() - start) / rounds


async def concurrent(grpc_url, http_url, tasks=64, calls=20):
    req = SubWorkflowRequest("bench", ["noop"])
    errors = []

    async def own_client(i):
        c = await DrovikPeerClient.connect(grpc_url, f"bench-{i}")
        for _ in range(calls):
            r = await c.invoke_sub_workflow(req)
            if r.error:
                errors.append(r.error)

    async def shared_call(c):
        for _ in range(calls):
            r = await c.invoke_sub_workflow(req)
            if r.error:
                errors.append(r.error)

    shared = await DrovikPeerClient.connect(grpc_url, "bench-shared")
    http = HttpPeerClient.new_http(http_url, "bench-http")
    start = time.perf_counter()
    results = await asyncio.gather(*(own_client(i) for i in range(tasks)), return_exceptions=True)
    own = time.perf_counter() - start
    start = time.perf_counter()
    results += await asyncio.gather(*(shared_call(shared) for _ in range(tasks)), return_exceptions=True)
    results += await asyncio.gather(*(shared_call(http) for _ in range(tasks // 8)), return_exceptions=True)
    one = time.perf_counter() - start
    failures = [r for r in results if isinstance(r, BaseException)] + errors
    return own, one, failures


async def main(rounds):
    wf = Workflow("bench", [noop])

    async def local():
        await (await wf.run()).result()

    grpc_port, http_port = free_port(), free_port()
    env = {k: v for k, v in os.environ.items() if k != "DROVIK_PEER_TOKEN"}
    node = subprocess.Popen([sys.executable, str(NODE), "127.0.0.1", str(grpc_port), str(http_port)], env=env,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert node.stdout.readline().strip() == "ready"
        grpc_url, http_url = f"http://127.0.0.1:{grpc_port}", f"http://127.0.0.1:{http_port}"
        grpc = await DrovikPeerClient.connect(grpc_url, "bench")
        http = HttpPeerClient.new_http(http_url, "bench")
        req = SubWorkflowRequest("bench", ["noop"])

        async def over_grpc():
            await grpc.invoke_sub_workflow(req)

        async def over_http():
            await http.invoke_sub_workflow(req)

        t_local = await mean_time(local, rounds)
        t_grpc = await mean_time(over_grpc, rounds)
        t_http = await mean_time(over_http, rounds)
        print(f"{'path':<28} {'per call':>12} {'vs local':>9}")
        for name, t in (("local sub-workflow", t_local), ("remote over gRPC", t_grpc),
                        ("remote over HTTP/JSON", t_http)):
            print(f"{name:<28} {t * 1e6:>10.1f}us {t / t_local:>8.2f}x")
        own, one, failures = await concurrent(grpc_url, http_url)
        print(f"64 tasks x 20 calls, a client each: {own:.2f}s; on one shared client (+8 HTTP tasks): {one:.2f}s; "
              f"errors: {len(failures)}")
        for f in failures[:5]:
            print("  error:", f)
        return 1 if failures else 0
    finally:
        node.kill()
        node.wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)))
