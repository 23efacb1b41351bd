"""A scripted HTTP server on 127.0.0.1 for the cloud-provider tests.

Each request is recorded (method, path, headers, parsed JSON body) and answered with the next queued
``Canned`` reply: a status with a JSON or raw body, or a server-sent-event body written as separate
chunks (each piece one HTTP chunk), optionally cut off before its end or held open after it. The replies
speak whatever wire format the test writes into them (Anthropic messages events, Gemini generate-content
events).
"""

from __future__ import annotations

import collections
import json
import socket
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Any, Callable, Optional

from loopback_http import LoopbackHTTPServer


@dataclass
class Canned:
    status: int = 200
    body: Any = None  # JSON value, or str/bytes sent as they are
    pieces: Optional[list] = None  # an event-stream body, one chunk per piece
    cut: bool = False  # close the connection in the middle of the last piece
    hold: bool = False  # after the last piece keep the connection open (keep-alive comments) until the client goes
    headers: dict = field(default_factory=dict)


def sse(*events: dict, split: bool = True) -> Canned:
    """Each event as one "data:" line; with ``split`` every event goes out in two chunks."""
    pieces = []
    for ev in events:
        text = "data: " + json.dumps(ev) + "\n\n"
        pieces.extend([text[: len(text) // 2], text[len(text) // 2:]] if split else [text])
    return Canned(pieces=pieces, headers={"Content-Type": "text/event-stream"})


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):  # noqa: N802
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        mock: MockCloud = self.server.mock
        reply = mock._take(self.command, self.path, dict(self.headers), body)
        if reply.pieces is None:
            data = reply.body if isinstance(reply.body, (bytes, str)) else json.dumps(reply.body)
            data = data.encode() if isinstance(data, str) else data
            self.send_response(reply.status)
            self.send_header("Content-Type", "application/json")
            for k, v in reply.headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            return
        self.send_response(reply.status)
        for k, v in reply.headers.items():
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for i, piece in enumerate(reply.pieces):
                data = piece.encode() if isinstance(piece, str) else piece
                if reply.cut and i + 1 == len(reply.pieces):
                    self.wfile.write(f"{len(data):x}\r\n".encode() + data[: len(data) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                self.wfile.flush()
            if reply.hold:
                while not mock.closed.is_set():
                    self.wfile.write(b"e\r\n: keep-alive\n\n\r\n")
                    self.wfile.flush()
                    mock.closed.wait(0.02)
                self.close_connection = True
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True


class _Server(LoopbackHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that went away (or a cut reply) is part of the tests


class MockCloud:
    def __init__(self, default: Optional[Callable[[dict], Canned]] = None):
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.mock = self
        self._lock = threading.Lock()
        self._replies: collections.deque = collections.deque()
        self._default = default or (lambda req: Canned(status=500, body={"error": "no reply queued"}))
        self.requests: list = []
        self.closed = threading.Event()
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    @property
    def root(self) -> str:
        return f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def push(self, *replies: Canned) -> None:
        with self._lock:
            self._replies.extend(replies)

    def _take(self, method, path, headers, body) -> Canned:
        req = {"method": method, "path": path, "headers": headers, "body": body}
        with self._lock:
            self.requests.append(req)
            if self._replies:
                return self._replies.popleft()
        return self._default(req)

    def close(self) -> None:
        self.closed.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self) -> "MockCloud":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
