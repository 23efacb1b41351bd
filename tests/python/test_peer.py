"""Peer execution between two processes: a workflow here runs a sub-workflow on a node in another process over
gRPC and over HTTP/JSON, with session references dereferenced and released across them, the peer token, TLS with
a CA made for the test, and (where the machine allows it) two network namespaces joined by a veth pair."""

import asyncio
import json
import os
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import threading
import uuid

import pytest

import drovik
from drovik import (
    DrovikPeerClient,
    DrovikPeerServer,
    HttpPeerClient,
    PeerError,
    StopEvent,
    SubWorkflowRequest,
    Workflow,
    step,
)

HERE = pathlib.Path(__file__).resolve().parent
NODE = HERE / "peer_node.py"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("DROVIK_LOG", "NO_COLOR", "DROVIK_PEER_TOKEN")}
    env.update(extra)
    return env


class Node:
    """The peer node of peer_node.py in a process of its own, stopped by its process id."""

    def __init__(self, host="127.0.0.1", tls_dir=None, token=None, prefix=(), grpc_port=None):
        self.host = host
        self.grpc_port = grpc_port or free_port()
        self.http_port = free_port()
        env = child_env(**({"DROVIK_PEER_TOKEN": token} if token else {}))
        args = [*prefix, sys.executable, str(NODE), host, str(self.grpc_port), str(self.http_port)]
        if tls_dir:
            args.append(str(tls_dir))
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The node's log lines are read as they come: a pipe nobody reads fills up, and the node's logging (and with
        # it the step that logs) would then wait for ever.
        self._err = []
        self._drain = threading.Thread(target=lambda: self._err.extend(iter(self.proc.stderr.readline, "")),
                                       daemon=True)
        self._drain.start()
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else "<no answer within 60 s>"
        if line.strip() != "ready":
            self.stop()
            raise AssertionError(f"peer node did not start: {line!r} {self.stderr_text()}")

    def stderr_text(self):
        """What the node wrote to its standard error, once it has stopped."""
        self._drain.join(timeout=30)
        return "".join(self._err)

    @property
    def grpc(self):
        return f"http://{self.host}:{self.grpc_port}"

    @property
    def http(self):
        return f"http://{self.host}:{self.http_port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)


@pytest.fixture
def node():
    n = Node()
    yield n
    n.stop()


def ref_key(resp):
    return resp.result_value()["handle"]["__drovik_session_ref__"]


async def run_caller(call):
    """A workflow on this node whose step calls the peer; its result is whatever `call` returns."""

    @step
    async def caller(ctx, ev):
        return StopEvent(result=await call())

    handler = await Workflow("caller", [caller]).run()
    return (await handler.result()).result


async def test_grpc_sub_workflow_and_session_ref_across_processes(node):
    async def call():
        client = await DrovikPeerClient.connect(node.grpc, "node-a")
        doubled = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["double"], {"x": 21}, timeout_secs=30))
        opened = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["open_handle"], {"name": "db-7"}))
        key = ref_key(opened)
        desc = opened.remote_refs()[key]
        payload = await client.deref_session_ref(key)
        released = [await client.release_session_ref(key), await client.release_session_ref(key)]
        try:
            await client.deref_session_ref(key)
            gone = None
        except PeerError as e:
            gone = str(e)
        return {"doubled": doubled.result_value(), "origin": desc.origin_node_id, "payload": payload.hex(),
                "released": released, "gone": gone}

    out = await run_caller(call)
    assert out["doubled"] == {"doubled": 42, "node": "b"}
    assert out["origin"] == "node-b"
    assert bytes.fromhex(out["payload"]).endswith(b"db-7")  # tag length, tag, then the object's own bytes
    assert out["released"] == [True, False]
    assert "NOT_FOUND" in out["gone"]


async def test_http_json_sub_workflow_and_session_ref_across_processes(node):
    async def call():
        client = HttpPeerClient.new_http(node.http + "//", "node-a")
        opened = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["open_handle"], {"name": "cache"}))
        key = ref_key(opened)
        deref = await client.deref_session_ref(drovik.DerefRequest(key))
        rel = await client.release_session_ref(drovik.ReleaseRequest(key))
        again = await client.release_session_ref(drovik.ReleaseRequest(key))
        return {"refs": list(opened.remote_refs()), "key": key, "payload": deref.payload.hex(),
                "released": [rel.released, again.released]}

    out = await run_caller(call)
    assert out["refs"] == [out["key"]]
    assert bytes.fromhex(out["payload"]).endswith(b"cache")
    assert out["released"] == [True, False]


async def test_a_peer_reaches_only_the_references_its_own_runs_created(node):
    owner = await DrovikPeerClient.connect(node.grpc, "node-a")
    other = await DrovikPeerClient.connect(node.grpc, "node-c")
    key = ref_key(await owner.invoke_sub_workflow(SubWorkflowRequest("sub", ["open_handle"], {"name": "mine"})))
    assert (await other.invoke_sub_workflow(SubWorkflowRequest("sub", ["noop"]))).remote_refs() == {}
    with pytest.raises(PeerError, match="NOT_FOUND"):
        await other.deref_session_ref(key)
    assert await other.release_session_ref(key) is False
    assert (await owner.deref_session_ref(key)).endswith(b"mine")


async def test_calls_to_a_node_that_went_down_are_not_sent_and_reach_it_again_once_it_is_back(node):
    client = await DrovikPeerClient.connect(node.grpc, "node-a")
    assert (await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["noop"]))).error is None
    node.stop()
    await asyncio.sleep(0.2)  # lets the client's connection see the close
    for _ in range(2):
        with pytest.raises(PeerError) as down:
            await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["noop"]))
        assert str(down.value) == 'grpc transport error: status: UNKNOWN, message: "Service was not ready: transport error"'
    back = Node(grpc_port=node.grpc_port)
    try:
        assert (await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["noop"]))).error is None
    finally:
        back.stop()


async def test_unknown_step_and_bad_input_are_refused_by_the_peer(node):
    client = await DrovikPeerClient.connect(node.grpc, "node-a")
    with pytest.raises(PeerError, match="NOT_FOUND.*unknown step id `missing`"):
        await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["double", "missing"]))
    failed = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["double"], {"y": 1}))
    assert failed.error.startswith("workflow error: ") and failed.result_value() is None


@pytest.mark.parametrize("text, masked", [
    ("cannot reach https://bob:pw-secret-1@db.example/x?y=1", "cannot reach https://db.example/x?y=1"),
    ("GET https://db.example/v1?api_key=key-secret-2&x=1 failed", "api_key=REDACTED&x=1 failed"),
    ("refused header Bearer tok-secret-3abcdef", "refused header Bearer [REDACTED]"),
])
async def test_a_failure_text_sent_to_the_calling_node_is_masked(node, text, masked):
    client = await DrovikPeerClient.connect(node.grpc, "node-a")
    failed = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["leaky"], {"text": text}))
    assert failed.error.startswith("workflow error: step 'leaky' failed: ValueError: ")
    assert failed.error.endswith(masked) and "secret" not in failed.error + repr(failed)


def test_peer_token_is_required_and_never_shown(tmp_path):
    n = Node(token="tok-5ecret")
    try:
        wrong = subprocess.run(
            [sys.executable, "-c", CLIENT_SNIPPET, n.grpc, n.http], env=child_env(DROVIK_PEER_TOKEN="wrong-token"),
            capture_output=True, text=True, timeout=120)
        right = subprocess.run(
            [sys.executable, "-c", CLIENT_SNIPPET, n.grpc, n.http], env=child_env(DROVIK_PEER_TOKEN="tok-5ecret"),
            capture_output=True, text=True, timeout=120)
    finally:
        n.stop()
    refused = json.loads(wrong.stdout)
    assert "UNAUTHENTICATED" in refused["grpc"] and "HTTP 401" in refused["http"]
    assert "5ecret" not in wrong.stdout + wrong.stderr and "wrong-token" not in wrong.stdout + wrong.stderr
    assert json.loads(right.stdout) == {"grpc": {"doubled": 4, "node": "b"}, "http": {"doubled": 4, "node": "b"}}



async def test_a_serving_node_masks_its_peer_token_in_what_its_steps_fail_with(monkeypatch):
    # The node only serves here (its JSON shim, which calls with the token, is never used), so nothing but the
    # serving tells it that the token is a secret.
    token = "tok-5ecret-of-the-node"
    n = Node(token=token)
    try:
        monkeypatch.setenv("DROVIK_PEER_TOKEN", token)
        client = await DrovikPeerClient.connect(n.grpc, "node-a")
        failed = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["leaky"], {"text": f"denied: {token}"}))
    finally:
        n.stop()
    seen = {"error sent to the caller": failed.error, "the node's output": n.proc.stdout.read() + n.stderr_text()}
    assert failed.error.startswith("workflow error: step 'leaky' failed: ValueError: denied: ")
    assert "leaky" in seen["the node's output"]
    for where, text in seen.items():
        assert "5ecret" not in text, where


# A process that starts with a peer token holds it as a secret from the import on, before any peer is served or
# called: the run's error and the log line of the failed step show it masked.
TOKEN_AT_START_CHILD = r"""
import asyncio
import drovik

@drovik.step
async def leaky(ctx, ev):
    raise ValueError("denied: tok-5ecret-at-start")

async def main():
    try:
        await (await drovik.Workflow("w", [leaky]).run()).result()
    except Exception as e:
        print(e)

asyncio.run(main())
"""


def test_a_peer_token_the_process_starts_with_is_masked_before_any_peer_is_used(python_child):
    child = python_child(TOKEN_AT_START_CHILD, env={"DROVIK_PEER_TOKEN": "tok-5ecret-at-start", "DROVIK_LOG": "warn"})
    assert "denied: " in child.stdout and "leaky" in child.stderr, (child.stdout, child.stderr)
    assert "5ecret" not in child.stdout + child.stderr


# Runs one doubling over gRPC and over HTTP/JSON; prints the results or the error texts as JSON.
CLIENT_SNIPPET = r"""
import asyncio, json, sys
import drovik

async def main(grpc, http, tls):
    out = {}
    kw = {} if not tls else {"cert_pem_path": tls + "/client.crt", "key_pem_path": tls + "/client.key",
                             "ca_pem_path": tls + "/ca.crt"}
    req = drovik.SubWorkflowRequest("sub", ["double"], {"x": 2})
    try:
        c = await drovik.DrovikPeerClient.connect(grpc, "node-a", **kw)
        out["grpc"] = (await c.invoke_sub_workflow(req)).result_value()
    except drovik.PeerError as e:
        out["grpc"] = str(e)
    if http:
        try:
            out["http"] = (await drovik.HttpPeerClient.new_http(http, "node-a").invoke_sub_workflow(req)).result_value()
        except drovik.PeerError as e:
            out["http"] = str(e)
    print(json.dumps(out))

asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "", sys.argv[3] if len(sys.argv) > 3 else ""))
"""


def make_ca(tmp_path, server_ip="127.0.0.1"):
    """A CA and a server and a client certificate signed by it, made with the openssl tool."""
    d = tmp_path / "tls"
    d.mkdir()

    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=drovik test CA")
    for side, san in (("server", f"IP:{server_ip}"), ("client", "DNS:node-a")):
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{side}.key", "-out", f"{side}.csr",
            "-subj", f"/CN={side}")
        (d / f"{side}.ext").write_text(f"subjectAltName={san}\n")
        ssl("x509", "-req", "-in", f"{side}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{side}.crt", "-days", "2", "-extfile", f"{side}.ext")
    return d


def test_mutual_tls_with_a_test_made_ca(tmp_path):
    tls = make_ca(tmp_path)
    n = Node(tls_dir=tls)
    try:
        secure = subprocess.run([sys.executable, "-c", CLIENT_SNIPPET, f"https://127.0.0.1:{n.grpc_port}", "",
                                 str(tls)], env=child_env(), capture_output=True, text=True, timeout=120)
        plain = subprocess.run([sys.executable, "-c", CLIENT_SNIPPET, f"http://127.0.0.1:{n.grpc_port}"],
                               env=child_env(), capture_output=True, text=True, timeout=120)
    finally:
        n.stop()
    assert json.loads(secure.stdout) == {"grpc": {"doubled": 4, "node": "b"}}, secure.stderr
    assert json.loads(plain.stdout)["grpc"].startswith("grpc transport error: ")


def netns_available():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    probe = f"drovik-probe-{os.getpid()}"
    ok = subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    return ok


@pytest.mark.skipif(not netns_available(), reason="needs root and `ip netns`")
def test_two_network_namespaces_over_a_veth_pair(tmp_path):
    tag = f"{os.getpid() % 100000}"
    ns_a, ns_b = f"drovik-a-{tag}", f"drovik-b-{tag}"
    ip_a, ip_b = "10.231.7.1", "10.231.7.2"

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    try:
        ip("netns", "add", ns_a)
        ip("netns", "add", ns_b)
        ip("link", "add", f"dva{tag}", "type", "veth", "peer", "name", f"dvb{tag}")
        ip("link", "set", f"dva{tag}", "netns", ns_a)
        ip("link", "set", f"dvb{tag}", "netns", ns_b)
        for ns, dev, addr in ((ns_a, f"dva{tag}", ip_a), (ns_b, f"dvb{tag}", ip_b)):
            ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        tls = make_ca(tmp_path, server_ip=ip_b)
        # Off loopback the node refuses to serve without both a token and TLS.
        n = Node(host=ip_b, tls_dir=tls, token="veth-token", prefix=("ip", "netns", "exec", ns_b))
        try:
            out = subprocess.run(["ip", "netns", "exec", ns_a, sys.executable, "-c", CLIENT_SNIPPET,
                                  f"https://{ip_b}:{n.grpc_port}", "", str(tls)],
                                 env=child_env(DROVIK_PEER_TOKEN="veth-token"), capture_output=True, text=True,
                                 timeout=120)
            plain = subprocess.run(["ip", "netns", "exec", ns_a, sys.executable, "-c", CLIENT_SNIPPET,
                                    f"http://{ip_b}:{n.grpc_port}"],
                                   env=child_env(DROVIK_PEER_TOKEN="veth-token"), capture_output=True, text=True,
                                   timeout=120)
        finally:
            n.stop()
        assert json.loads(out.stdout) == {"grpc": {"doubled": 4, "node": "b"}}, out.stderr
        assert "never sent over a plain connection" in json.loads(plain.stdout)["grpc"]
    finally:
        for ns in (ns_a, ns_b):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)


def tls_case_dirs(tmp_path, case):
    """The server's and the client's TLS directories of one refusal case, from two CAs made for it."""
    made = {}
    for name in ("good", "foreign"):
        (tmp_path / name).mkdir()
        made[name] = make_ca(tmp_path / name)
    server, client = tmp_path / "server", tmp_path / "client"
    shutil.copytree(made["good"], server)
    shutil.copytree(made["good"], client)
    if case == "client certificate of a foreign CA":
        for f in ("client.crt", "client.key"):
            shutil.copy(made["foreign"] / f, client / f)
    elif case == "server certificate of a foreign CA":
        for f in ("server.crt", "server.key"):
            shutil.copy(made["foreign"] / f, server / f)
    return server, client


# case -> (whether the node serves TLS, the host the client names, what the error says after the target)
TLS_REFUSALS = {
    "client certificate of a foreign CA": (True, "127.0.0.1", "the peer refused this node's certificate ("),
    "server certificate of a foreign CA": (True, "127.0.0.1", "the peer's certificate is not trusted ("),
    "host name the certificate does not name": (True, "localhost",
                                                "the peer's certificate does not name the host localhost"),
    "peer without TLS": (False, "127.0.0.1", "the peer does not speak TLS"),
}


@pytest.mark.parametrize("case", list(TLS_REFUSALS))
def test_a_refused_tls_handshake_says_what_was_refused(tmp_path, case):
    """The PeerError names what the handshake refused, in this system's words; gRPC's own log lines stay off
    standard error."""
    import re

    serves_tls, host, says = TLS_REFUSALS[case]
    server_dir, client_dir = tls_case_dirs(tmp_path, case)
    n = Node(tls_dir=server_dir if serves_tls else None)
    try:
        proc = subprocess.run([sys.executable, "-c", CLIENT_SNIPPET, f"https://{host}:{n.grpc_port}", "",
                               str(client_dir)], env=child_env(), capture_output=True, text=True, timeout=120)
    finally:
        n.stop()
    assert proc.returncode == 0, proc.stderr
    text = json.loads(proc.stdout)["grpc"]
    prefix = f"grpc transport error: TLS handshake with {host}:{n.grpc_port} failed: "
    assert text.startswith(prefix + says), text
    assert not re.search(r"(?m)^[EWID]\d{4} \d\d:\d\d:\d\d", proc.stderr), proc.stderr
    assert "SSL_ERROR" not in proc.stderr and "ssl_transport_security" not in proc.stderr, proc.stderr


# Serves and connects with the token of the environment; prints how each ended.
TOKEN_USE_CHILD = r"""
import asyncio, json, socket
import drovik

async def main():
    out = {}
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    for name, start in (("serve", lambda: drovik.DrovikPeerServer("b").serve(f"127.0.0.1:{port}")),
                        ("connect", lambda: drovik.DrovikPeerClient.connect(f"http://127.0.0.1:{port}", "a"))):
        try:
            await asyncio.wait_for(start(), 5)
            out[name] = "started"
        except (asyncio.TimeoutError, drovik.PeerError) as e:
            out[name] = f"{type(e).__name__}: {e}"
    print(json.dumps(out))

asyncio.run(main())
"""


@pytest.mark.parametrize("token", ["t\u00f6ken-secret", "tab\tsecret", "del\x7fsecret"])
def test_a_token_that_grpc_metadata_cannot_carry_is_refused_not_sent(python_child, token):
    child = python_child(TOKEN_USE_CHILD, env={"DROVIK_PEER_TOKEN": token})
    out = json.loads(child.stdout)
    for name in ("serve", "connect"):
        assert out[name].startswith("PeerException: ") and "printable ASCII" in out[name], out
    assert "secret" not in child.stdout + child.stderr
