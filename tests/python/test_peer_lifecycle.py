"""The peer server's calls and serving as its callers see them end: a call whose caller went (it cancelled the
call, or the server it called stopped serving) is let go of by the server at once, not answered once the run it
started ends; and a serve() cancelled before its serving task took the server leaves the server able to serve."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

import drovik
from drovik import DrovikPeerServer, PeerError

# A server with a step that waits at a gate, and a client of it. Each case makes one call that the server keeps
# waiting, ends it from the client's side as the case says, then opens the gate so that the run ends, and makes a
# last call to the end; the log tells which calls the server answered.
CHILD = textwrap.dedent(r"""
    import asyncio, socket, sys
    import drovik
    from drovik import DrovikPeerClient, DrovikPeerServer, StopEvent, SubWorkflowRequest, step

    case = sys.argv[1]
    gate = entered = None

    @step
    async def waits(ctx, ev):
        entered.set()
        await gate.wait()
        return StopEvent(result="late")

    @step
    def quick(ctx, ev):
        return StopEvent(result="quick")

    def free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    async def start(port):
        server = DrovikPeerServer("n")
        server.register_step("waits", waits)
        server.register_step("quick", quick)
        serving = server.serve(f"127.0.0.1:{port}")
        for _ in range(500):
            try:
                return serving, await DrovikPeerClient.connect(f"http://127.0.0.1:{port}", "a")
            except drovik.PeerError:
                await asyncio.sleep(0.02)
        raise SystemExit("no server")

    async def main():
        global gate, entered
        gate, entered = asyncio.Event(), asyncio.Event()
        port = free_port()
        serving, client = await start(port)
        call = asyncio.ensure_future(client.invoke_sub_workflow(SubWorkflowRequest("kept", ["waits"])))
        await entered.wait()
        if case == "answered":
            gate.set()
        elif case == "the client cancels":
            call.cancel()
        elif case == "the server stops":
            serving.cancel()
        try:
            print("call:", (await call).result_value(), flush=True)
        except (asyncio.CancelledError, drovik.PeerError) as e:
            print("call ended:", type(e).__name__, flush=True)
            # The call ends here at once; the server learns of it over the connection a moment later. Only the
            # order matters: the run must not end before the server has heard.
            await asyncio.sleep(0.5)
        gate.set()
        if case == "the server stops":
            serving, client = await start(port)
        # Answered after the gated run has ended: the server has had its say on that run by then.
        print("last:", (await client.invoke_sub_workflow(SubWorkflowRequest("last", ["quick"]))).result_value())
        await asyncio.sleep(0.2)
        serving.cancel()

    asyncio.run(main())
""")


@pytest.mark.parametrize("case, answered", [
    ("answered", True),
    ("the client cancels", False),
    ("the server stops", False),
])
def test_a_call_whose_caller_went_is_not_answered_when_its_run_ends(case, answered):
    env = dict(os.environ, DROVIK_LOG="warn,drovik_peer::server=debug", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    assert "last: quick" in proc.stdout, proc.stdout
    assert ("call: late" in proc.stdout) == answered, proc.stdout
    log = proc.stderr
    assert "invoke_sub_workflow completed workflow=last" in log, log
    assert ("invoke_sub_workflow completed workflow=kept" in log) == answered, log


@pytest.mark.parametrize("how", ["cancel", "wait_for 0"])
async def test_serve_cancelled_at_once_leaves_the_server_ready(how):
    for _ in range(20):  # a race between the cancellation and the serving task: repeated
        server = DrovikPeerServer("n")
        serving = server.serve("127.0.0.1:0")
        if how == "cancel":
            serving.cancel()
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(serving, 0)
        with pytest.raises(asyncio.CancelledError):
            await serving
        # Ready again: it takes a step and serves.
        server.register_step("s", drovik.step(lambda ctx, ev: None))
        again = server.serve("127.0.0.1:0")
        await asyncio.sleep(0.05)
        assert not again.done(), again
        again.cancel()
        with pytest.raises(asyncio.CancelledError):
            await again
        # A serve() whose task has taken the server consumes it, cancelled or not.
        with pytest.raises(PeerError, match=r"^server already consumed by serve\(\)$"):
            await server.serve("127.0.0.1:0")
