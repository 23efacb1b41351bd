"""A loopback model hub for the local-engine tests: serves the files of one repository over the hub's
file-resolve protocol (GET /{repo}/resolve/{revision}/{file} with commit and ETag headers), 404 for anything else,
and records the paths asked for."""

import hashlib
import http.server
import threading

COMMIT = "0123456789abcdef0123456789abcdef01234567"


class MockHub:
    def __init__(self, repo, revision="main"):
        self.repo = repo
        self.revision = revision
        self.files = {}
        self.requests = []
        # A file name with a threading.Event here is answered only once the event is set (or after 30 s): a
        # transfer that stalls. `stalled` records each such wait, True when the event ended it.
        self.gates = {}
        self.stalled = []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hub.requests.append(self.path)
                prefix = f"/{hub.repo}/resolve/{hub.revision}/"
                gate = hub.gates.get(self.path[len(prefix):]) if self.path.startswith(prefix) else None
                if gate is not None:
                    hub.stalled.append(gate.wait(30))
                body = hub.files.get(self.path[len(prefix):]) if self.path.startswith(prefix) else None
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("X-Repo-Commit", COMMIT)
                self.send_header("ETag", '"' + hashlib.sha256(body).hexdigest() + '"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def install(self, monkeypatch, home):
        """Points the hub client of this process at the mock, with its cache under `home`."""
        monkeypatch.setenv("HF_ENDPOINT", self.url)
        monkeypatch.setenv("HF_HOME", str(home))
        monkeypatch.delenv("HF_HUB_CACHE", raising=False)
        monkeypatch.delenv("HF_TOKEN", raising=False)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
