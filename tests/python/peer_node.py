"""A peer node for the two-process tests.

It serves Python steps over gRPC and, for the HTTP/JSON client, runs a small JSON shim that forwards each
request to its own gRPC service under the caller's node id. Prints "ready" once both listen.

    python peer_node.py HOST GRPC_PORT HTTP_PORT [TLS_DIR]
"""

import asyncio
import hmac
import json
import os
import sys

import drovik
from drovik import DrovikPeerClient, DrovikPeerServer, StopEvent, SubWorkflowRequest, step


class Handle:
    """A live object that travels between nodes as a serialised session reference."""

    def __init__(self, name):
        self.name = name

    def __drovik_serialize__(self):
        return self.name.encode()

    @classmethod
    def __drovik_deserialize__(cls, data):
        return cls(data.decode())


@step
def double(ctx, ev):
    return StopEvent(result={"doubled": ev.x * 2, "node": "b"})


@step
async def open_handle(ctx, ev):
    return StopEvent(result={"handle": Handle(ev.name)})


@step
def noop(ctx, ev):
    return StopEvent(result=None)


@step
def leaky(ctx, ev):
    raise ValueError(ev.text)


def tls_paths(tls_dir, side):
    if not tls_dir:
        return {}
    return {
        "cert_pem_path": os.path.join(tls_dir, f"{side}.crt"),
        "key_pem_path": os.path.join(tls_dir, f"{side}.key"),
        "ca_pem_path": os.path.join(tls_dir, "ca.crt"),
    }


class Shim:
    """Answers the JSON form of the peer requests by calling this node's gRPC service."""

    def __init__(self, endpoint, tls_dir):
        self.endpoint = endpoint
        self.tls_dir = tls_dir
        self.clients = {}
        self.token = drovik.resolve_peer_token()

    async def client(self, node_id):
        if node_id not in self.clients:
            self.clients[node_id] = await DrovikPeerClient.connect(self.endpoint, node_id,
                                                                   **tls_paths(self.tls_dir, "client"))
        return self.clients[node_id]

    async def answer(self, path, headers, body):
        if self.token is not None:
            given = headers.get("authorization", "")
            if not hmac.compare_digest(given.encode(), f"Bearer {self.token}".encode()):
                return 401, {"error": "peer call refused"}
        client = await self.client(headers.get("x-drovik-peer-node-id", ""))
        req = json.loads(body)
        try:
            if path == "/v1/peer/invoke_sub_workflow":
                resp = await client.invoke_sub_workflow(SubWorkflowRequest(
                    req["workflow_name"], req["step_ids"], json.loads(bytes(req["input_json"])), req["timeout_secs"]))
                result = resp.result_value()
                text = None if result is None else json.dumps(result, separators=(",", ":"), sort_keys=True)
                refs = {k: {"origin_node_id": d.origin_node_id, "type_tag": d.type_tag,
                            "created_at_epoch_ms": d.created_at_epoch_ms} for k, d in resp.remote_refs().items()}
                return 200, {"envelope_version": resp.envelope_version, "state_json": {},
                             "result_json": None if text is None else list(text.encode()),
                             "remote_refs": refs, "error": resp.error}
            if path == "/v1/peer/deref_session_ref":
                payload = await client.deref_session_ref(req["ref_uuid"])
                return 200, {"envelope_version": 1, "payload": list(payload)}
            if path == "/v1/peer/release_session_ref":
                released = await client.release_session_ref(req["ref_uuid"])
                return 200, {"envelope_version": 1, "released": released}
        except drovik.PeerError as e:
            return 502, {"error": str(e)}
        return 404, {"error": "no such path"}

    async def serve_connection(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    return
                _, path, _ = line.decode().split(" ", 2)
                headers = {}
                while (h := await reader.readline()) not in (b"\r\n", b""):
                    name, value = h.decode().split(":", 1)
                    headers[name.strip().lower()] = value.strip()
                body = await reader.readexactly(int(headers.get("content-length", "0")))
                status, data = await self.answer(path, headers, body)
                out = json.dumps(data).encode()
                writer.write(f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(out)}\r\n\r\n".encode() + out)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()


async def main():
    host, grpc_port, http_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    tls_dir = sys.argv[4] if len(sys.argv) > 4 else None
    server = DrovikPeerServer("node-b")
    for name, fn in (("double", double), ("open_handle", open_handle), ("noop", noop), ("leaky", leaky)):
        server.register_step(name, fn)
    bracket = f"[{host}]" if ":" in host else host
    serving = server.serve(f"{bracket}:{grpc_port}", **tls_paths(tls_dir, "server"))
    scheme = "https" if tls_dir else "http"
    shim = Shim(f"{scheme}://{bracket}:{grpc_port}", tls_dir)
    http = await asyncio.start_server(shim.serve_connection, host, http_port)
    for _ in range(1000):  # the gRPC listener binds on the run time: wait until it takes connections
        try:
            _, w = await asyncio.open_connection(host, grpc_port)
            w.close()
            break
        except OSError:
            if serving.done():
                await serving  # raises the serving failure
            await asyncio.sleep(0.02)
    print("ready", flush=True)
    async with http:
        await serving


if __name__ == "__main__":
    asyncio.run(main())
