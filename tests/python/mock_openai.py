"""A small OpenAI-format server on 127.0.0.1 for the model tests.

It answers chat completions (JSON or server-sent events, with a usage chunk) and embeddings. Tests queue
scripted replies with ``push``; when the queue is empty the default reply of the endpoint is sent. Every
request is recorded (method, path, headers, parsed JSON body).

    with MockOpenAI() as srv:
        srv.push(Reply.chat("hello"))
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=srv.url))
"""

from __future__ import annotations

import collections
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Any, Optional

from loopback_http import LoopbackHTTPServer


def chat_body(content: str = "hello", model: str = "gpt-mock", finish: str = "stop",
              usage: Optional[dict] = None) -> dict:
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1,
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": finish}],
        "usage": usage or {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7},
    }


def embedding_body(count: int, dims: int = 3, model: str = "emb-mock") -> dict:
    return {
        "object": "list",
        "model": model,
        "data": [{"object": "embedding", "index": i, "embedding": [float(i), 0.5, -1.0][:dims] + [0.0] * max(0, dims - 3)}
                 for i in range(count)],
        "usage": {"prompt_tokens": count, "total_tokens": count},
    }


@dataclass
class Reply:
    """One scripted reply.

    kind: "json" (status + body), "stream" (SSE deltas), "raw" (status + raw text body).
    delay: seconds to wait before answering.
    cut_after: for streams, close the connection after this many data events (no [DONE]).
    hold: for streams, after the deltas keep the connection open (sending keep-alive comments) until the
        client goes away or ``release`` is set; the server then records the disconnect.
    """

    kind: str = "json"
    status: int = 200
    body: Any = None
    deltas: list = field(default_factory=list)
    finish: str = "stop"
    usage: bool = True
    delay: float = 0.0
    cut_after: Optional[int] = None
    hold: bool = False
    headers: dict = field(default_factory=dict)
    content_type: Optional[str] = "application/json"  # None: the reply carries no Content-Type

    @staticmethod
    def chat(content: str = "hello", **kw) -> "Reply":
        return Reply(kind="json", body=chat_body(content, **kw))

    @staticmethod
    def error(status: int, message: str = "boom", headers: Optional[dict] = None) -> "Reply":
        return Reply(kind="json", status=status, body={"error": {"message": message, "type": "mock_error"}},
                     headers=headers or {})

    @staticmethod
    def stream(deltas, **kw) -> "Reply":
        return Reply(kind="stream", deltas=list(deltas), **kw)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One write per reply and no Nagle delay: keep-alive clients otherwise wait for delayed ACKs.
    disable_nagle_algorithm = True
    wbufsize = 1 << 16
    server: "_Server"

    def log_message(self, *args):  # quiet
        pass

    # The client may go away in the middle of a reply (a held stream let go): nobody is left to answer.
    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def finish(self):
        try:
            super().finish()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_POST(self):  # noqa: N802
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        mock = self.server.mock
        mock._record(self.command, self.path, dict(self.headers), body)
        reply = mock._next_reply()
        if reply is None:
            if self.path.endswith("/embeddings"):
                inputs = (body or {}).get("input") or []
                reply = Reply(kind="json", body=embedding_body(len(inputs) if isinstance(inputs, list) else 1))
            elif (body or {}).get("stream"):
                reply = Reply.stream(["Hel", "lo", "!"])
            else:
                reply = Reply.chat("hello")
        if reply.delay:
            time.sleep(reply.delay)
        if reply.kind == "stream":
            self._send_stream(reply, (body or {}).get("model") or "gpt-mock")
        else:
            self._send_json(reply)

    def _send_json(self, reply: Reply):
        data = reply.body if isinstance(reply.body, (bytes, str)) else json.dumps(reply.body)
        if isinstance(data, str):
            data = data.encode()
        self.send_response(reply.status)
        if reply.content_type is not None:
            self.send_header("Content-Type", reply.content_type)
        for k, v in reply.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _chunk(self, data: bytes):
        self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()

    def _send_stream(self, reply: Reply, model: str):
        self.send_response(reply.status)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        events = []
        for i, d in enumerate(reply.deltas):
            delta = {"content": d} if i else {"role": "assistant", "content": d}
            events.append({"id": "c1", "object": "chat.completion.chunk", "model": model,
                           "choices": [{"index": 0, "delta": delta, "finish_reason": None}]})
        events.append({"id": "c1", "object": "chat.completion.chunk", "model": model,
                       "choices": [{"index": 0, "delta": {}, "finish_reason": reply.finish}]})
        if reply.usage:
            events.append({"id": "c1", "object": "chat.completion.chunk", "model": model, "choices": [],
                           "usage": {"prompt_tokens": 4, "completion_tokens": len(reply.deltas),
                                     "total_tokens": 4 + len(reply.deltas)}})
        try:
            for n, ev in enumerate(events):
                if reply.cut_after is not None and n >= reply.cut_after:
                    # Half an event, then the connection goes away without the closing chunk.
                    self._chunk(b'data: {"id": "c1", "cho')
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                text = "data: " + json.dumps(ev) + "\n\n"
                # Each event in two pieces, so the reader has to join them.
                half = len(text) // 2
                self._chunk(text[:half].encode())
                self._chunk(text[half:].encode())
            if reply.hold:
                mock = self.server.mock
                while not mock.release.is_set():
                    self._chunk(b": keep-alive\n\n")
                    time.sleep(0.02)
                return
            self._chunk(b"data: [DONE]\n\n")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.server.mock.disconnected.set()
            self.close_connection = True


class _Server(LoopbackHTTPServer):
    mock: "MockOpenAI"


class MockOpenAI:
    def __init__(self):
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.mock = self
        self._lock = threading.Lock()
        self._replies: collections.deque = collections.deque()
        self.requests: list = []
        self.disconnected = threading.Event()
        self.release = threading.Event()
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    @property
    def root(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def push(self, *replies: Reply) -> None:
        with self._lock:
            self._replies.extend(replies)

    def _next_reply(self) -> Optional[Reply]:
        with self._lock:
            return self._replies.popleft() if self._replies else None

    def _record(self, method, path, headers, body):
        with self._lock:
            self.requests.append({"method": method, "path": path, "headers": headers, "body": body})

    @property
    def last_body(self):
        with self._lock:
            return self.requests[-1]["body"] if self.requests else None

    def close(self) -> None:
        self.release.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self) -> "MockOpenAI":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


_CHILD_SOURCE = """
import sys
sys.path.insert(0, {path!r})
from mock_openai import MockOpenAI
srv = MockOpenAI()
print(srv.url, flush=True)
sys.stdin.read()
srv.close()
"""


def spawn_in_child():
    """A MockOpenAI serving with default replies in a child process (so that its work does not compete for the
    caller's interpreter lock): returns (process, url); closing the process's stdin stops it."""
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", _CHILD_SOURCE.format(path=here)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    return child, child.stdout.readline().strip()
