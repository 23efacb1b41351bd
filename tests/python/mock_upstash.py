"""A loopback stand-in for the Upstash REST endpoint: single commands posted to the base URL and command lists
posted to /pipeline, answered in its reply format ({"result": ..., "error": ...}) from in-memory strings and sets.
`fail_next = (status, body[, path suffix])` answers the next matching request with that status and body."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class UpstashMock:
    """Runs GET, MGET, SET, SADD, SREM, SCARD, SMEMBERS, SUNION and DEL on dictionaries, as the REST endpoint does."""

    def __init__(self):
        self.strings, self.sets, self.requests = {}, {}, []
        self.fail_next = None
        mock = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):  # noqa: N802
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                mock.requests.append((self.path, self.headers.get("Authorization"), body))
                if mock.fail_next and self.path.endswith(mock.fail_next[2] if len(mock.fail_next) > 2 else ""):
                    status, text = mock.fail_next[:2]
                    mock.fail_next = None
                    out = text.encode()
                else:
                    status = 200
                    if self.path.endswith("/pipeline"):
                        reply = [mock.run(c) for c in body]
                    else:
                        reply = mock.run(body)
                    out = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def run(self, cmd):
        name, args = cmd[0], cmd[1:]
        if name == "GET":
            return {"result": self.strings.get(args[0])}
        if name == "MGET":
            return {"result": [self.strings.get(k) for k in args]}
        if name == "SET":
            self.strings[args[0]] = args[1]
            return {"result": "OK"}
        if name == "DEL":
            return {"result": int(self.strings.pop(args[0], None) is not None)}
        if name == "SADD":
            self.sets.setdefault(args[0], set()).update(args[1:])
            return {"result": 1}
        if name == "SREM":
            self.sets.get(args[0], set()).difference_update(args[1:])
            return {"result": 1}
        if name == "SCARD":
            return {"result": len(self.sets.get(args[0], ()))}
        if name == "SMEMBERS":
            return {"result": sorted(self.sets.get(args[0], ()))}
        if name == "SUNION":
            return {"result": sorted(set().union(*(self.sets.get(k, set()) for k in args)))}
        return {"error": "ERR unknown command"}

    def close(self):
        self.server.shutdown()
        self.server.server_close()
