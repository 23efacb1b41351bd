"""Loopback stand-ins for the file services behind the provider content stores.

One server speaks four services, each with its real paths and JSON shapes:

- OpenAI Files: ``POST /v1/files`` (multipart/form-data: ``purpose`` and ``file``), ``GET /v1/files``,
  ``GET /v1/files/<id>/content``, ``DELETE /v1/files/<id>``.
- Anthropic Files (beta): ``POST /v1/files`` (multipart/form-data: ``file``), the same get, content and delete
  paths, file ids of the form ``file_<n>``.
- Gemini Files: ``POST /upload/v1beta/files?uploadType=multipart`` (multipart/related: JSON metadata, then the
  media), ``GET /v1beta/files``, ``DELETE /v1beta/files/<id>``.
- fal storage: ``POST /storage/upload/initiate`` (JSON), ``PUT /upload/<token>`` (the raw bytes),
  ``GET /files/<token>/<name>``.

Which service a ``/v1/files`` upload is for follows from its headers (``x-api-key`` means Anthropic). Every
request is recorded with its raw header list and body; ``fail`` queues replies that are sent before the
service itself answers the next requests. ``hold_replies`` keeps back the reply of every request that comes in
from then on (the service has done its part already) until ``release_replies``, which lets them all go, even those
whose handler has not begun to wait yet when the next hold begins; ``in_flight`` counts the exchanges not answered
yet.
"""

from __future__ import annotations

import collections
import email.parser
import email.policy
import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler

from loopback_http import LoopbackHTTPServer


@dataclass
class Forced:
    status: int
    body: bytes | str | dict = b""
    headers: dict = field(default_factory=dict)


@dataclass
class Request:
    method: str
    path: str
    headers: list  # (name, value) in the order sent
    body: bytes

    def header(self, name: str):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def parts(self):
        """The multipart body as a list of email.message parts (each has get_content_type, get_payload, params)."""
        raw = b"Content-Type: " + self.header("Content-Type").encode() + b"\r\n\r\n" + self.body
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
        assert msg.is_multipart(), self.header("Content-Type")
        return list(msg.iter_parts())


def _parse_form(req: Request) -> dict:
    out = {}
    for p in req.parts():
        name = p.get_param("name", header="content-disposition")
        out[name] = p
    return out


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Request(self.command, self.path, list(self.headers.raw_items()), body)
        mock = self.server.mock
        with mock._lock:
            mock.in_flight += 1
        try:
            status, payload, headers, held = mock._answer(req)
            with mock._released:
                mock._released.wait_for(lambda: mock._releases != held, 30)
            self._reply(status, payload, headers)
        finally:
            with mock._lock:
                mock.in_flight -= 1

    def _reply(self, status, payload, headers):
        if isinstance(payload, dict) or isinstance(payload, list):
            payload = json.dumps(payload).encode()
            headers.setdefault("Content-Type", "application/json")
        elif isinstance(payload, str):
            payload = payload.encode()
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _serve


class MockFiles:
    def __init__(self):
        self._httpd = LoopbackHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.mock = self
        self._lock = threading.Lock()
        self.requests: list[Request] = []
        self.files: dict[str, dict] = {}  # id -> {"data", "filename", "mime"}
        self._forced: collections.deque = collections.deque()
        self._next = 0
        self.in_flight = 0
        # A reply held back waits for the release after its request came in: the count of releases at that moment
        # (None when nothing was held then).
        self._holding = False
        self._releases = 0
        self._released = threading.Condition(self._lock)
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def root(self) -> str:
        return f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def fail(self, *replies: Forced) -> None:
        with self._lock:
            self._forced.extend(replies)

    def hold_replies(self) -> None:
        with self._lock:
            self._holding = True

    def release_replies(self) -> None:
        with self._lock:
            if self._holding:
                self._holding = False
                self._releases += 1
                self._released.notify_all()

    def close(self) -> None:
        self.release_replies()
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- services -------------------------------------------------------------------------------------------

    def _new_id(self, prefix: str) -> str:
        self._next += 1
        return f"{prefix}{self._next}"

    def _answer(self, req: Request):
        with self._lock:
            self.requests.append(req)
            held = self._releases if self._holding else None
            if self._forced:
                f = self._forced.popleft()
                return f.status, f.body, dict(f.headers), held
            return (*self._service(req), held)

    def _service(self, req: Request):
        path, _, query = req.path.partition("?")
        m = req.method
        if path == "/v1/files" and m == "POST":
            form = _parse_form(req)
            f = form["file"]
            data = f.get_payload(decode=True) or b""
            anthropic = req.header("x-api-key") is not None
            fid = self._new_id("file_" if anthropic else "file-")
            self.files[fid] = {"data": data, "filename": f.get_filename(), "mime": f.get_content_type()}
            if anthropic:
                return 200, {"id": fid, "type": "file", "filename": f.get_filename(), "mime_type": f.get_content_type(),
                             "size_bytes": len(data), "created_at": "2026-01-01T00:00:00Z", "downloadable": True}, {}
            purpose = form["purpose"].get_payload(decode=True).decode()
            return 200, {"id": fid, "object": "file", "bytes": len(data), "created_at": 1767225600,
                         "filename": f.get_filename(), "purpose": purpose}, {}
        if path == "/v1/files" and m == "GET":
            return 200, {"object": "list", "data": [{"id": k, "object": "file", "bytes": len(v["data"]),
                                                     "filename": v["filename"]} for k, v in self.files.items()]}, {}
        if path.startswith("/v1/files/") and path.endswith("/content") and m == "GET":
            fid = path[len("/v1/files/"):-len("/content")]
            if fid not in self.files:
                return 404, {"error": {"type": "not_found_error", "message": f"No such File object: {fid}"}}, {}
            return 200, self.files[fid]["data"], {"Content-Type": "application/octet-stream"}
        if path.startswith("/v1/files/") and m == "DELETE":
            fid = path[len("/v1/files/"):]
            if self.files.pop(fid, None) is None:
                return 404, {"error": {"message": "not found"}}, {}
            return 200, {"id": fid, "object": "file", "deleted": True}, {}
        if path == "/upload/v1beta/files" and m == "POST":
            meta, media = req.parts()
            info = json.loads(meta.get_payload(decode=True))
            data = media.get_payload(decode=True) or b""
            fid = self._new_id("f")
            self.files["files/" + fid] = {"data": data, "filename": info["file"]["display_name"],
                                          "mime": media.get_content_type()}
            return 200, {"file": {"name": "files/" + fid, "displayName": info["file"]["display_name"],
                                  "mimeType": media.get_content_type(), "sizeBytes": str(len(data)),
                                  "createTime": "2026-01-01T00:00:00Z", "state": "ACTIVE",
                                  "uri": f"{self.root}/v1beta/files/{fid}"}}, {}
        if path.startswith("/v1beta/files/") and m == "DELETE":
            name = path[len("/v1beta/"):]
            if self.files.pop(name, None) is None:
                return 404, {"error": {"code": 404, "message": "not found", "status": "NOT_FOUND"}}, {}
            return 200, {}, {}
        if path == "/storage/upload/initiate" and m == "POST":
            info = json.loads(req.body)
            token = self._new_id("t")
            self.files["upload/" + token] = {"data": None, "filename": info["file_name"], "mime": info["content_type"]}
            return 200, {"upload_url": f"{self.root}/upload/{token}",
                         "file_url": f"{self.root}/files/{token}/{info['file_name']}"}, {}
        if path.startswith("/upload/") and m == "PUT":
            entry = self.files.get(path[1:])
            if entry is None:
                return 404, "no such upload", {}
            entry["data"] = req.body
            return 200, b"", {}
        if path.startswith("/files/") and m == "GET":
            token = path.split("/")[2]
            entry = self.files.get("upload/" + token)
            if entry is None or entry["data"] is None:
                return 404, "not found", {}
            return 200, entry["data"], {"Content-Type": entry["mime"]}
        return 404, {"error": "unknown path " + req.path}, {}
