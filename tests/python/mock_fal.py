"""A loopback stand-in for the fal.ai request queue.

It speaks the queue's wire format: ``POST /<model>`` submits a job and answers with its request id and
status/response URLs; ``GET /<model>/requests/<id>/status`` reports the next scripted state;
``GET /<model>/requests/<id>`` gives the job's output; ``PUT /<model>/requests/<id>/cancel`` cancels it
(later polls then report CANCELLED, and a finished job answers 400). Every request is recorded.

Below ``/run`` it plays fal's run endpoint: ``POST /run/<path>`` answers with the scripted direct reply of that
path (an OpenAI-format chat completion by default), and ``POST /run/<path>/stream`` (or a body with ``"stream": true``) writes
the scripted server-sent events in chunks (fal's cumulative ``output``/``partial``/``error`` events, or OpenAI-format chunks).
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Any, Optional

from loopback_http import LoopbackHTTPServer


@dataclass
class Job:
    model: str
    body: Any
    statuses: list  # status replies, the last repeated
    output: Any = None
    polls: int = 0
    cancelled: bool = False
    cancel_seen: threading.Event = field(default_factory=threading.Event)


@dataclass
class Seen:
    method: str
    path: str
    headers: dict
    body: Any


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _stream(self, status, pieces):
        self.send_response(status)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            data = piece.encode() if isinstance(piece, str) else piece
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else None
        q: FalQueue = self.server.queue
        with q.lock:
            q.seen.append(Seen(self.command, self.path, dict(self.headers), body))
            if self.path.startswith("/run/"):
                if self.path.endswith("/stream") or (isinstance(body, dict) and body.get("stream") is True):
                    status, pieces = q.stream_status, list(q.stream_pieces)
                    self._stream(status, pieces) if status == 200 else self._reply(status, {"detail": "refused"})
                    return
                status, value = q.run_status, q.run_replies.get(self.path[len("/run/"):], CHAT_REPLY)
            else:
                status, value = q.answer(self.command, self.path, body)
        self._reply(status, value)

    do_GET = do_POST = do_PUT = _handle


CHAT_REPLY = {"id": "c-1", "model": "served/model",
              "choices": [{"message": {"content": "hello"}, "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 3, "completion_tokens": 2}}


def fal_events(*events) -> list:
    """Server-sent events of fal's stream: each an object, cut into two chunks mid-event."""
    text = "".join(f"data: {json.dumps(e)}\n\n" for e in events)
    mid = len(text) // 2
    return [text[:mid], text[mid:]]


class _Server(LoopbackHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that went away mid-reply (an abandoned wait) is no failure of the queue


class FalQueue:
    def __init__(self):
        self.lock = threading.Lock()
        self.seen: list[Seen] = []
        self.jobs: dict[str, Job] = {}
        self.script: list = [{"status": "COMPLETED"}]
        self.output: Any = {}
        self.submit_extra: dict = {}
        self.submit_status = 200
        self.run_status = 200
        self.run_replies: dict = {}
        self.stream_status = 200
        self.stream_pieces: list = []
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.queue = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def run_url(self) -> str:
        return self.url + "/run"

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def answer(self, method, path, body):
        path, _, query = path.partition("?")
        if method == "POST":
            if self.submit_status != 200:
                return self.submit_status, {"detail": "refused"}
            rid = f"req-{len(self.jobs) + 1}"
            model = path.lstrip("/")
            self.jobs[rid] = Job(model, body, list(self.script), self.output)
            reply = {"request_id": rid, "status_url": f"{self.url}/{model}/requests/{rid}/status",
                     "response_url": f"{self.url}/{model}/requests/{rid}"}
            reply.update(self.submit_extra)
            return 200, reply
        parts = path.split("/requests/")
        if len(parts) != 2:
            return 404, {"detail": "not found"}
        rid, _, tail = parts[1].partition("/")
        job = self.jobs.get(rid)
        if job is None:
            return 404, {"detail": "no such request"}
        if method == "PUT" and tail == "cancel":
            job.cancel_seen.set()
            finished = job.statuses and job.statuses[-1].get("status") == "COMPLETED" and job.polls >= len(job.statuses)
            if finished:
                return 400, {"detail": "already completed"}
            job.cancelled = True
            return 202, {"status": "CANCELLATION_REQUESTED"}
        if tail == "status":
            if job.cancelled:
                return 200, {"status": "CANCELLED"}
            reply = job.statuses[min(job.polls, len(job.statuses) - 1)]
            job.polls += 1
            return 200, reply
        return 200, job.output
