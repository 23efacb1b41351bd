"""The peer record classes, PeerClient, the TLS and token functions, the server's own checks, and the HTTP/JSON
client against a loopback mock that answers with fixed bodies."""

import asyncio
import json
import re
import os
import pathlib
import socket
import subprocess
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import drovik
from drovik import (
    DerefRequest,
    DerefResponse,
    DrovikPeerServer,
    HttpPeerClient,
    PeerClient,
    PeerError,
    PeerRemoteRefDescriptor,
    ReleaseRequest,
    ReleaseResponse,
    RemoteRefDescriptor,
    RemoteWorkflowRequest,
    RemoteWorkflowResponse,
    SubWorkflowRequest,
)

KEY = "a1b2c3d4-e5f6-4a7b-8c9d-aebfc0d1e2f3"


def test_record_reprs_and_defaults():
    cases = [
        (SubWorkflowRequest("wf"), 'SubWorkflowRequest(workflow_name="wf", steps=0, timeout_secs=None)'),
        (SubWorkflowRequest("a\"b", ("x", "y"), timeout_secs=3),
         'SubWorkflowRequest(workflow_name="a\\"b", steps=2, timeout_secs=Some(3))'),
        (RemoteWorkflowRequest("wf", ["s"]), 'RemoteWorkflowRequest(workflow_name="wf", steps=1, timeout_secs=None)'),
        (RemoteWorkflowResponse(), "RemoteWorkflowResponse(refs=0, error=None)"),
        (RemoteWorkflowResponse(error="bad"), 'RemoteWorkflowResponse(refs=0, error=Some("bad"))'),
        (DerefRequest(KEY.upper()), f"DerefRequest(ref_uuid={KEY})"),
        (ReleaseRequest("{" + KEY + "}"), f"ReleaseRequest(ref_uuid={KEY})"),
        (DerefResponse(b""), "DerefResponse(payload_len=0)"),
        (DerefResponse([1, 2, 3]), "DerefResponse(payload_len=3)"),
        (ReleaseResponse(True), "ReleaseResponse(released=true)"),
        (PeerRemoteRefDescriptor("n\t1", "tag", 5),
         'PeerRemoteRefDescriptor(origin_node_id="n\\t1", type_tag="tag", created_at_epoch_ms=5)'),
        (DrovikPeerServer("n"), "DrovikPeerServer(...)"),
        (HttpPeerClient.new_http("http://127.0.0.1:1", "n"), "HttpPeerClient(...)"),
    ]
    for obj, text in cases:
        assert repr(obj) == text
    req = SubWorkflowRequest("wf")
    assert (req.step_ids, req.timeout_secs, req.envelope_version, req.input_value()) == ([], None, 1, {})
    assert SubWorkflowRequest("wf", input={1: [True, None], "b": 2.5}).input_value() == {"1": [True, None], "b": 2.5}
    assert DerefRequest(KEY.upper()).ref_uuid == KEY and DerefRequest(KEY).envelope_version == drovik.ENVELOPE_VERSION
    empty = RemoteWorkflowResponse()
    assert (empty.result_value(), empty.remote_refs(), empty.error) == (None, {}, None)


@pytest.mark.parametrize(
    "make, exc, text",
    [
        (lambda: SubWorkflowRequest("wf", "ab"), TypeError, "step_ids"),
        (lambda: SubWorkflowRequest("wf", input=[1]), TypeError, "input"),
        (lambda: SubWorkflowRequest(3), TypeError, "workflow_name"),
        (lambda: SubWorkflowRequest("wf", timeout_secs=-1), OverflowError, ""),
        (lambda: SubWorkflowRequest("wf", step_idz=[]), TypeError, "step_idz"),
        (lambda: DerefRequest("not-a-uuid"), PeerError, "invalid UUID: "),
        (lambda: ReleaseRequest(uuid.UUID(KEY)), TypeError, "ref_uuid"),
        (lambda: DerefResponse("abc"), TypeError, "payload"),
        (lambda: DerefResponse([256]), TypeError, "payload"),
        (lambda: ReleaseResponse(1), TypeError, "released"),
        (lambda: PeerRemoteRefDescriptor("n", "t", -1), OverflowError, ""),
        (lambda: RemoteWorkflowResponse(remote_refs={"nope": None}), ValueError,
         "invalid remote_refs key (not a UUID): "),
        (lambda: RemoteWorkflowResponse(remote_refs={KEY: PeerRemoteRefDescriptor("n", "t", 1)}), TypeError,
         "RemoteRefDescriptor"),
        (lambda: drovik.SubWorkflowResponse(), TypeError, ""),
        (lambda: drovik.DrovikPeerClient(), TypeError, ""),
    ],
)
def test_constructors_refuse_wrong_arguments(make, exc, text):
    with pytest.raises(exc, match=re.escape(text) if text else None):
        make()


def test_peer_client_base_and_subclasses():
    with pytest.raises(NotImplementedError, match="PeerClient.invoke_sub_workflow must be overridden by a subclass"):
        PeerClient().invoke_sub_workflow(RemoteWorkflowRequest("wf"))
    with pytest.raises(TypeError, match="request"):
        PeerClient().invoke_sub_workflow(SubWorkflowRequest("wf"))

    class Takes(PeerClient):
        def __init__(self, x):
            self.x = x

    with pytest.raises(TypeError):
        Takes(1)

    class Local(PeerClient):
        def invoke_sub_workflow(self, request):
            return RemoteWorkflowResponse(result={"steps": request.step_ids})

    assert Local().invoke_sub_workflow(RemoteWorkflowRequest("wf", ["a"])).result_value() == {"steps": ["a"]}
    assert issubclass(PeerError, drovik.DrovikError) and PeerError.__name__ == "PeerException"


def test_resolve_peer_token_reads_the_environment_as_it_stands(monkeypatch):
    assert drovik.PEER_TOKEN_ENV == "DROVIK_PEER_TOKEN"
    for value, want in ((None, None), ("", None), ("  ", "  "), ("t0k", "t0k")):
        if value is None:
            monkeypatch.delenv("DROVIK_PEER_TOKEN", raising=False)
        else:
            monkeypatch.setenv("DROVIK_PEER_TOKEN", value)
        assert drovik.resolve_peer_token() == want


@pytest.fixture(scope="module")
def pems(tmp_path_factory):
    """A CA, a certificate it signed with its key, and a second, unrelated key."""
    d = tmp_path_factory.mktemp("pem")

    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=ca")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "node.key", "-out", "node.csr", "-subj", "/CN=node")
    ssl("x509", "-req", "-in", "node.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "node.crt", "-days", "2")
    ssl("genrsa", "-out", "other.key", "2048")
    (d / "empty").write_bytes(b"")
    return d


def test_tls_material_is_read_in_order_parsed_and_checked(pems):
    d = pems
    ok = (d / "node.crt", d / "node.key", d / "ca.crt")
    assert drovik.load_client_tls(*ok) is None
    assert drovik.load_server_tls(*map(str, ok)) is None
    missing = str(d / "missing")
    cases = [
        (drovik.load_client_tls, (missing, missing, missing), f"failed to read client cert {missing}: "),
        (drovik.load_server_tls, (missing, missing, missing), f"failed to read server cert {missing}: "),
        (drovik.load_client_tls, (ok[0], missing, missing), f"failed to read client key {missing}: "),
        (drovik.load_server_tls, (ok[0], ok[1], str(d)), f"failed to read CA cert {d}: Is a directory"),
        (drovik.load_client_tls, (d / "empty", ok[1], ok[2]), "no PEM certificate in "),
        (drovik.load_client_tls, (ok[0], d / "empty", ok[2]), "no PEM private key in "),
        (drovik.load_client_tls, (ok[0], d / "other.key", ok[2]), "does not belong to the certificate"),
        (drovik.load_server_tls, (ok[0], ok[1], d / "empty"), "no PEM certificate in "),
    ]
    for fn, args, text in cases:
        with pytest.raises(PeerError) as e:
            fn(*args)
        assert str(e.value).startswith("TLS configuration error: ") and text in str(e.value), (args, str(e.value))
    with pytest.raises(TypeError, match="cert_pem_path"):
        drovik.load_client_tls(b"/x", ok[1], ok[2])


async def test_server_checks_its_arguments_and_serves_once():
    server = DrovikPeerServer("node")
    for addr in ("localhost:1", "1.2.3.4", "[::1]", "1.2.3.4:70000", ""):
        with pytest.raises(PeerError, match=re.escape(f"invalid socket address {addr}: invalid socket address syntax")):
            server.serve(addr)
    with pytest.raises(TypeError, match="registry"):
        server.with_session_refs(object())
    with pytest.raises(TypeError, match="step"):
        server.register_step("id", lambda ctx, ev: None)
    with pytest.raises(ValueError, match="together"):
        server.serve("127.0.0.1:0", cert_pem_path="/x")
    port = free_port()
    first = server.serve(f"[::1]:{port}")
    second = server.serve("127.0.0.1:0")
    with pytest.raises(PeerError, match=r"^server already consumed by serve\(\)$"):
        await second
    with pytest.raises(PeerError, match=r"server already consumed by serve\(\)"):
        server.register_step("id", drovik.step(lambda ctx, ev: None))
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first



class Held:
    """A live value that a run leaves in its session-reference registry."""

    def __init__(self, name):
        self.name = name

    def __drovik_serialize__(self):
        return self.name.encode()

    @classmethod
    def __drovik_deserialize__(cls, data):
        return cls(data.decode())


async def test_a_registry_given_with_session_refs_is_the_one_every_peer_reaches():
    from private_helpers import helpers

    var = helpers().registry_var
    server = DrovikPeerServer("node")
    local = {}

    # Two in-process runs, each leaving a value in its own registry and handing that registry to the server:
    # the last one given is the server's.
    def leaves(name):
        @drovik.step
        def put(ctx, ev):
            local[name] = var.get()
            server.with_session_refs(local[name])
            return drovik.StopEvent(result={"held": Held(name)})

        return put

    for name in ("first", "second"):
        await (await drovik.Workflow(name, [leaves(name)]).run()).result()

    @drovik.step
    def opens(ctx, ev):
        return drovik.StopEvent(result={"held": Held("remote")})

    server.register_step("opens", opens)
    port = free_port()
    serving = server.serve(f"127.0.0.1:{port}")
    try:
        for _ in range(250):
            try:
                owner = await drovik.DrovikPeerClient.connect(f"http://127.0.0.1:{port}", "owner")
                break
            except PeerError:
                await asyncio.sleep(0.02)
        other = await drovik.DrovikPeerClient.connect(f"http://127.0.0.1:{port}", "other")
        resp = await owner.invoke_sub_workflow(SubWorkflowRequest("sub", ["opens"]))
        remote = resp.result_value()["held"]["__drovik_session_ref__"]
        refs = resp.remote_refs()
        assert remote in refs and len(refs) == 2, refs
        (second,) = set(refs) - {remote}
        # Any peer reaches the local run's value and the one another peer's run made; the first registry is gone.
        assert (await other.deref_session_ref(second)).endswith(b"second")
        assert (await other.deref_session_ref(remote)).endswith(b"remote")
        assert await other.release_session_ref(second) is True
        for client in (owner, other):
            with pytest.raises(PeerError, match="NOT_FOUND"):
                await client.deref_session_ref(second)
            assert await client.release_session_ref(second) is False
        assert (await other.invoke_sub_workflow(SubWorkflowRequest("sub", ["opens"]))).remote_refs().keys() > {remote}
    finally:
        serving.cancel()



class Unsendable:
    """Kept by a run as a live value with no serialised form."""


class RefusesToSerialise:
    def __drovik_serialize__(self):
        raise ValueError("not today")


class SerialisesToText:
    def __drovik_serialize__(self):
        return "text"


async def test_a_held_value_without_a_serialised_form_is_listed_and_its_deref_says_why():
    made = {"plain": Unsendable, "raises": RefusesToSerialise, "wrong type": SerialisesToText}

    @drovik.step
    def keeps(ctx, ev):
        return drovik.StopEvent(result={"kept": made[ev.case]()})

    server = DrovikPeerServer("node")
    server.register_step("keeps", keeps)
    port = free_port()
    serving = server.serve(f"127.0.0.1:{port}")
    try:
        for _ in range(250):
            try:
                client = await drovik.DrovikPeerClient.connect(f"http://127.0.0.1:{port}", "owner")
                break
            except PeerError:
                await asyncio.sleep(0.02)
        for case, cls in made.items():
            resp = await client.invoke_sub_workflow(SubWorkflowRequest("sub", ["keeps"], {"case": case}))
            key = resp.result_value()["kept"]["__drovik_session_ref__"]
            tag = f"{cls.__module__}.{cls.__qualname__}"
            assert resp.remote_refs()[key].type_tag == tag, case
            with pytest.raises(PeerError) as held:
                await client.deref_session_ref(key)
            assert "INTERNAL" in str(held.value) and f"serialization of session ref {key} failed: " in str(held.value)
            assert tag in str(held.value), case
            assert await client.release_session_ref(key) is True
            with pytest.raises(PeerError, match="NOT_FOUND"):
                await client.deref_session_ref(key)
    finally:
        serving.cancel()


REFUSED_SERVE = """
import asyncio, os, sys, drovik

async def main():
    for token in (None, "tk", "a peer token longer than any short-string buffer"):
        if token is None:
            os.environ.pop("DROVIK_PEER_TOKEN", None)
        else:
            os.environ["DROVIK_PEER_TOKEN"] = token
        for addr in sys.argv[1:]:
            try:
                await drovik.DrovikPeerServer("n").serve(addr)
            except drovik.PeerError as e:
                print(token is not None, addr, e)

asyncio.run(main())
"""


def test_serving_off_loopback_needs_a_token_and_tls(tmp_path):
    # With or without a token, the refusal is an exception; a child process, since a fault there aborts.
    port = free_port()
    addrs = [f"0.0.0.0:{port}", f"192.0.2.2:{port}", f"[::]:{port}"]
    env = {k: v for k, v in os.environ.items() if k != "DROVIK_LOG"}
    proc = subprocess.run([sys.executable, "-c", REFUSED_SERVE, *addrs], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr[-3000:]}"
    expected = [f"{token} {addr} grpc transport error: refusing to serve on the non-loopback address {addr} without "
                "both a peer token and TLS" for token in (False, True, True) for addr in addrs]
    assert proc.stdout.splitlines() == expected


def test_node_ids_with_control_characters_are_refused():
    for bad in ("a\nb", "a\rb", "\x00", "x\x7f"):
        with pytest.raises(ValueError, match="control characters"):
            HttpPeerClient.new_http("http://127.0.0.1:1", bad)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Mock:
    """A loopback HTTP server that records requests and answers each with the next queued (status, body)."""

    def __init__(self):
        self.requests = []
        self.replies = []
        mock = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                mock.requests.append((self.path, list(self.headers.items()), body))
                status, reply = mock.replies.pop(0) if mock.replies else (500, b"")
                self.send_response(status)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reply(self, status, body):
        self.replies.append((status, body if isinstance(body, bytes) else json.dumps(body).encode()))


@pytest.fixture
def mock():
    m = Mock()
    yield m
    m.server.shutdown()
    m.server.server_close()


def sub_reply(**over):
    body = {"envelope_version": 1, "state_json": {}, "result_json": None, "remote_refs": {}}
    body.update(over)
    return body


async def test_http_requests_have_the_documented_form(mock, monkeypatch):
    monkeypatch.setenv("DROVIK_PEER_TOKEN", "tk")
    client = HttpPeerClient.new_http(mock.url + "///", "node-a")
    monkeypatch.delenv("DROVIK_PEER_TOKEN")
    mock.reply(200, sub_reply())
    mock.reply(200, {"envelope_version": 1, "payload": [104, 105]})
    mock.reply(200, {"released": True, "envelope_version": 9})
    await client.invoke_sub_workflow(SubWorkflowRequest("wf"))
    deref = await client.deref_session_ref(DerefRequest(KEY))
    released = await client.release_session_ref(ReleaseRequest(KEY))
    assert (deref.payload, released.released, released.envelope_version) == (b"hi", True, 9)
    paths = [r[0] for r in mock.requests]
    assert paths == ["/v1/peer/invoke_sub_workflow", "/v1/peer/deref_session_ref", "/v1/peer/release_session_ref"]
    assert mock.requests[0][2] == (b'{"envelope_version":1,"workflow_name":"wf","step_ids":[],'
                                   b'"input_json":[123,125],"timeout_secs":null}')
    assert mock.requests[1][2] == f'{{"envelope_version":1,"ref_uuid":"{KEY}"}}'.encode()
    headers = {k.lower(): v for k, v in mock.requests[0][1]}
    assert headers["x-drovik-peer-node-id"] == "node-a" and headers["authorization"] == "Bearer tk"
    assert headers["content-type"] == "application/json"
    # A client built without the token sends none, whatever the environment says later.
    mock.reply(200, sub_reply())
    await HttpPeerClient.new_http(mock.url, "n").invoke_sub_workflow(SubWorkflowRequest("wf"))
    assert "authorization" not in {k.lower() for k, _ in mock.requests[-1][1]}


@pytest.mark.parametrize(
    "status, body, detail",
    [
        (500, {"error": "exploded", "more": 1}, "HTTP 500 from /v1/peer/invoke_sub_workflow: exploded"),
        (404, b"no such thing", "HTTP 404 from /v1/peer/invoke_sub_workflow: no such thing"),
        (502, b"", "HTTP 502 from /v1/peer/invoke_sub_workflow: "),
        (200, b"", "json deserialize: "),
        (200, {"envelope_version": 1, "state_json": {}, "remote_refs": {}}, "json deserialize: missing field `result_json`"),
        (200, sub_reply(remote_refs={"zzz": {}}), "json deserialize: UUID parsing failed: "),
        (200, sub_reply(result_json="42"), "json deserialize: "),
    ],
)
async def test_http_failures_carry_their_detail(mock, status, body, detail):
    mock.reply(status, body)
    with pytest.raises(PeerError) as e:
        await HttpPeerClient.new_http(mock.url, "n").invoke_sub_workflow(SubWorkflowRequest("wf"))
    text = str(e.value)
    assert text.startswith("grpc transport error: " + detail), text
    if status == 502:
        assert text.endswith(": ")


async def test_http_responses_are_read_as_plain_json(mock):
    marker = {"__drovik_session_ref__": KEY, "p": {"__drovik_pickled__": "gASVBAAAAAAAAACMAXiULg=="}}
    ref_desc = {"origin_node_id": "b", "type_tag": "t", "created_at_epoch_ms": 7}
    mock.reply(200, sub_reply(result_json=list(json.dumps(marker).encode()), remote_refs={KEY.upper(): ref_desc},
                              state_json={"k": list(b"[1, 2]")}, envelope_version=5, extra=True))

    # Read inside a step, where a run's registry is current: markers of session references and pickled values
    # stay the plain dicts the peer sent, never this node's live objects or unpickled data.
    @drovik.step
    async def read(ctx, ev):
        resp = await HttpPeerClient.new_http(mock.url, "n").invoke_sub_workflow(SubWorkflowRequest("wf"))
        refs = {k: [d.origin_node_id, d.created_at_epoch_ms] for k, d in resp.remote_refs().items()}
        return drovik.StopEvent(result={"result": resp.result_value(), "state": resp.state_values(),
                                        "version": resp.envelope_version, "refs": refs})

    out = (await (await drovik.Workflow("w", [read]).run()).result()).result
    assert out == {"result": marker, "state": {"k": [1, 2]}, "version": 5, "refs": {KEY: ["b", 7]}}


async def test_peer_token_never_crosses_plain_http_off_loopback(monkeypatch):
    monkeypatch.setenv("DROVIK_PEER_TOKEN", "leaky")
    client = HttpPeerClient.new_http("http://192.0.2.1:9", "n")
    with pytest.raises(PeerError, match="never sent over plain http") as e:
        await client.invoke_sub_workflow(SubWorkflowRequest("wf"))
    assert "leaky" not in str(e.value)


ECHOED_TOKEN = "peer-tok-9f3a7c21"


class EchoingGrpcPeer:
    """A gRPC server on loopback that refuses every call with a status message quoting the call's
    authorization metadata, as a proxy or a foreign peer might."""

    def __init__(self):
        import grpc
        from concurrent import futures

        def refuse(request, context):
            auth = dict(context.invocation_metadata()).get("authorization", "")
            context.abort(grpc.StatusCode.PERMISSION_DENIED, f"refused {auth!r}; token was {auth[7:]}")

        class Handler(grpc.GenericRpcHandler):
            def service(self, details):
                return grpc.unary_unary_rpc_method_handler(refuse)

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[Handler()])
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def stop(self):
        self.server.stop(None)


async def http_reply_failure(mock, status, body):
    mock.reply(status, body)
    await HttpPeerClient.new_http(mock.url, "n").invoke_sub_workflow(SubWorkflowRequest("wf"))


async def grpc_status_failure(mock, status, body):
    peer = EchoingGrpcPeer()
    try:
        client = await drovik.DrovikPeerClient.connect(f"http://127.0.0.1:{peer.port}", "n")
        await client.invoke_sub_workflow(SubWorkflowRequest("wf"))
    finally:
        peer.stop()


@pytest.mark.parametrize(
    "call, status, body, kept",
    [
        (http_reply_failure, 401, {"error": f"bad header Bearer {ECHOED_TOKEN}"}, "HTTP 401 from /v1/peer/invoke_sub_workflow: bad header"),
        (http_reply_failure, 403, f"token {ECHOED_TOKEN} refused".encode(), "HTTP 403 from /v1/peer/invoke_sub_workflow: token"),
        (http_reply_failure, 200, sub_reply(result_json=ECHOED_TOKEN), "json deserialize: invalid type: string"),
        (grpc_status_failure, None, None, "status: PERMISSION_DENIED, message: \"refused"),
    ],
    ids=["http-error-body", "http-plain-body", "http-bad-2xx-body", "grpc-status"],
)
async def test_a_peer_reply_that_quotes_the_token_does_not_show_it(mock, monkeypatch, call, status, body, kept):
    monkeypatch.setenv("DROVIK_PEER_TOKEN", ECHOED_TOKEN)
    with pytest.raises(PeerError) as e:
        await call(mock, status, body)
    text = str(e.value)
    assert kept in text and ECHOED_TOKEN not in text, text
