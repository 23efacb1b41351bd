"""What a peer connection holds once its user is done with it, and how much a peer takes in of one message.

A connect or call given up on (cancelled, timed out, its client let go of) closes the socket of its connection
attempt within the attempt's own short deadline, not after gRPC's default of 20 s, while a peer that is merely
slow to answer is still reached. A serving node refuses an oversized request, and a client an oversized reply,
without taking it in whole.
"""

import asyncio
import concurrent.futures
import gc
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import grpc
import pytest

import drovik
from drovik import DrovikPeerClient, DrovikPeerServer, SubWorkflowRequest

# Far below gRPC's own 20 s least per attempt, far above the 1 s of the first attempt.
RELEASED_WITHIN = 8.0


class Listener:
    """A TCP listener on loopback whose connections each note when their client closed them. With `relay_to`, a
    connection is held silent for `delay` seconds and then relayed both ways to that port."""

    def __init__(self, port=0, relay_to=None, delay=0.0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.relay_to, self.delay = relay_to, delay
        self.accepted = []  # [accepted at, closed at or None]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            entry = [time.monotonic(), None]
            self.accepted.append(entry)
            threading.Thread(target=self._serve, args=(conn, entry), daemon=True).start()

    def _serve(self, conn, entry):
        if self.relay_to is not None:
            time.sleep(self.delay)
            try:
                upstream = socket.create_connection(("127.0.0.1", self.relay_to))
            except OSError:
                conn.close()
                return
            threading.Thread(target=self._pump, args=(upstream, conn), daemon=True).start()
        self._pump(conn, upstream if self.relay_to is not None else None)
        entry[1] = time.monotonic()

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                if dst is not None:
                    dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.sock.close()

    async def all_closed(self, given_up_at):
        """Seconds from `given_up_at` until every accepted connection was closed by its client (None: not within
        RELEASED_WITHIN)."""
        while time.monotonic() - given_up_at < RELEASED_WITHIN:
            if self.accepted and all(closed is not None for _, closed in self.accepted):
                return max(closed for _, closed in self.accepted) - given_up_at
            await asyncio.sleep(0.05)
        return None


async def serving_node(port=0):
    server = DrovikPeerServer("b")
    server.register_step("quick", drovik.step(lambda ctx, ev: drovik.StopEvent(result="quick")))
    if port == 0:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    serving = server.serve(f"127.0.0.1:{port}")
    for _ in range(500):
        try:
            await DrovikPeerClient.connect(f"http://127.0.0.1:{port}", "probe")
            return serving, port
        except drovik.PeerError:
            await asyncio.sleep(0.02)
    raise AssertionError("the node did not start")


async def connect_cancelled(silent):
    call = asyncio.ensure_future(DrovikPeerClient.connect(f"http://127.0.0.1:{silent.port}", "a"))
    await asyncio.sleep(0.3)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call


async def connect_timed_out(silent):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(DrovikPeerClient.connect(f"http://127.0.0.1:{silent.port}", "a"), 0.3)


async def call_reconnecting_then_client_dropped(_):
    """A client whose node went away; its port now answers nothing. The call that reconnects is cancelled and
    the client let go of."""
    serving, port = await serving_node()
    client = await DrovikPeerClient.connect(f"http://127.0.0.1:{port}", "a")
    assert (await client.invoke_sub_workflow(SubWorkflowRequest("w", ["quick"]))).result_value() == "quick"
    serving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await serving
    for _ in range(200):  # the node's listener closes on a thread of its own
        try:
            silent = Listener(port)
            break
        except OSError:
            await asyncio.sleep(0.05)
    call = asyncio.ensure_future(client.invoke_sub_workflow(SubWorkflowRequest("w", ["quick"])))
    for _ in range(1000):
        if silent.accepted:
            break
        await asyncio.sleep(0.01)
    call.cancel()
    with pytest.raises((asyncio.CancelledError, drovik.PeerError)):
        await call
    del client, call
    gc.collect()
    return silent


@pytest.mark.parametrize("give_up", [connect_cancelled, connect_timed_out, call_reconnecting_then_client_dropped])
async def test_a_connection_given_up_on_is_closed_within_its_attempts_deadline(give_up):
    listener = Listener()
    silent = listener
    try:
        silent = await give_up(listener) or listener
        given_up_at = time.monotonic()
        assert silent.accepted, "no connection attempt reached the listener"
        took = await silent.all_closed(given_up_at)
        assert took is not None, f"still open {RELEASED_WITHIN} s after the caller gave up"
    finally:
        listener.close()
        silent.close()


async def test_a_peer_slow_to_answer_is_still_reached():
    serving, port = await serving_node()
    slow = Listener(relay_to=port, delay=1.5)  # longer than the first attempt's deadline
    try:
        client = await DrovikPeerClient.connect(f"http://127.0.0.1:{slow.port}", "a")
        assert (await client.invoke_sub_workflow(SubWorkflowRequest("w", ["quick"]))).result_value() == "quick"
    finally:
        slow.close()
        serving.cancel()


# The serving node, or a client of a peer that answers with an oversized reply, in a process of its own, so that
# its peak memory can be read.
NODE = textwrap.dedent(r"""
    import asyncio, sys
    from drovik import DrovikPeerServer
    async def main():
        serving = DrovikPeerServer("b").serve(f"127.0.0.1:{sys.argv[1]}")
        print("ready", flush=True)
        await serving
    asyncio.run(main())
""")

CLIENT = textwrap.dedent(r"""
    import asyncio, sys
    from drovik import DrovikPeerClient, PeerError
    def peak():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    async def main():
        client = await DrovikPeerClient.connect(f"http://127.0.0.1:{sys.argv[1]}", "a")
        before = peak()
        try:
            await client.deref_session_ref("a1b2c3d4-e5f6-4a7b-8c9d-aebfc0d1e2f3")
            print("answered")
        except PeerError as e:
            print(e)
        print((peak() - before) // 1024)
    asyncio.run(main())
""")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def postcard(size):
    """A PostcardRequest or PostcardResponse whose payload is `size` zero bytes (field 1, a 4-byte varint length)."""
    length = bytes([0x80 | (size & 0x7F), 0x80 | ((size >> 7) & 0x7F), 0x80 | ((size >> 14) & 0x7F),
                    (size >> 21) & 0x7F])
    return b"\x0a" + length + bytes(size)


def request_to_a_node(size):
    """The status of a DerefSessionRef request of `size` bytes, and how much the serving node grew."""
    port = free_port()
    node = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdout=subprocess.PIPE, text=True,
                            env={k: v for k, v in os.environ.items() if k != "DROVIK_PEER_TOKEN"})
    try:
        assert node.stdout.readline().strip() == "ready"
        with grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.max_send_message_length", -1)]) as ch:
            grpc.channel_ready_future(ch).result(timeout=30)
            before = peak_rss_kib(node.pid)
            with pytest.raises(grpc.RpcError) as err:
                ch.unary_unary("/drovik.peer.v1.DrovikPeer/DerefSessionRef")(postcard(size), timeout=60)
            return f"{err.value.code().name}: {err.value.details()}", (peak_rss_kib(node.pid) - before) // 1024
    finally:
        node.kill()
        node.wait(timeout=30)


def reply_to_a_client(size):
    """What a client's DerefSessionRef raises when the peer answers with `size` bytes, and how much it grew."""
    reply = postcard(size)
    handler = grpc.method_handlers_generic_handler(
        "drovik.peer.v1.DrovikPeer", {"DerefSessionRef": grpc.unary_unary_rpc_method_handler(lambda req, ctx: reply)})
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(2), handlers=[handler],
                         options=[("grpc.max_send_message_length", -1)])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        out = subprocess.run([sys.executable, "-c", CLIENT, str(port)], capture_output=True, text=True, timeout=120,
                             env={k: v for k, v in os.environ.items() if k != "DROVIK_PEER_TOKEN"})
        assert out.returncode == 0, out.stderr
        text, grown = out.stdout.strip().rsplit("\n", 1)
        return text, int(grown)
    finally:
        server.stop(None)


@pytest.mark.parametrize("exchange, size, refusal", [
    # A request over the limit: the node's own refusal, once the request is in.
    (request_to_a_node, 5 << 20, "OUT_OF_RANGE: Received message larger than max"),
    # Past what the node takes in at all: the call is reset as the request arrives, never held whole.
    (request_to_a_node, 96 << 20, "RESOURCE_EXHAUSTED"),
    # A reply over the client's 4 MiB limit, and far over it.
    (reply_to_a_client, 5 << 20, "grpc transport error: status: RESOURCE_EXHAUSTED"),
    (reply_to_a_client, 96 << 20, "grpc transport error: status: RESOURCE_EXHAUSTED"),
])
def test_an_oversized_message_is_refused_without_being_held(exchange, size, refusal):
    text, grown_mib = exchange(size)
    assert text.startswith(refusal), text
    # What arrives may fill the 64 MiB that the transport takes in for messages under way, but the 96 MiB ones are
    # never held whole.
    assert grown_mib < 80, f"grew by {grown_mib} MiB for a message it refused: {text}"
