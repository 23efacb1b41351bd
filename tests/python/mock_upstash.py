"""A loopback stand-in for the Upstash REST endpoint: single commands posted to the base URL and command lists
posted to /pipeline, answered in its reply format ({"result": ..., "error": ...}) from in-memory strings and sets.
EVAL runs its script in a real Lua interpreter whose redis.call reaches the same data, and, as on the server,
no other command runs while a script does (a pipeline's commands may interleave with other clients').
`fail_next = (status, body[, path suffix or command name])` answers the next matching request with that status and
body.
`hold_gets(n)` makes the next n GET commands wait until all n have arrived, so that n operations read first.
`drop_next = command name` runs the next matching single command and closes its connection without a reply,
as when a connection fails after the request went out."""
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from lupa import LuaError, LuaRuntime


class UpstashMock:
    """Runs GET, MGET, SET, SADD, SREM, SCARD, SMEMBERS, SUNION, DEL and EVAL on dictionaries, as the endpoint does."""

    def __init__(self):
        self.strings, self.sets, self.requests = {}, {}, []
        self.fail_next = self.drop_next = None
        self.lock = threading.RLock()
        self.gets_held = None
        self.lua = LuaRuntime(unpack_returned_tuples=True)
        self.lua.execute("redis = {}")
        self.lua.globals().redis.call = self._redis_call
        mock = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # kept-alive connections, one request at a time on each
            disable_nagle_algorithm = True  # the head and the body go in two writes

            def log_message(self, *a):
                pass

            def do_POST(self):  # noqa: N802
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                mock.requests.append((self.path, self.headers.get("Authorization"), body))
                if mock.drop_next and mock._matches(self.path, body, mock.drop_next):
                    mock.drop_next = None
                    mock.run(body)
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if mock.fail_next and mock._matches(self.path, body, *mock.fail_next[2:]):
                    status, text = mock.fail_next[:2]
                    mock.fail_next = None
                    out = text.encode()
                else:
                    status = 200
                    if self.path.endswith("/pipeline"):
                        reply = [mock.run(c) for c in body]
                    else:
                        mock._maybe_hold(body)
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

    @staticmethod
    def _matches(path, body, which=""):
        return path.endswith(which) or (isinstance(body, list) and body[:1] == [which])

    def hold_gets(self, n):
        with self.lock:
            self.gets_held = [n, threading.Barrier(n, timeout=10)]

    def _maybe_hold(self, cmd):
        with self.lock:
            held = self.gets_held
            if not held or cmd[0] != "GET":
                return
            held[0] -= 1
            if held[0] == 0:
                self.gets_held = None
        held[1].wait()

    def run(self, cmd):
        with self.lock:
            if cmd[0] == "EVAL":
                return self._eval(cmd[1], int(cmd[2]), cmd[3:])
            return self._command(cmd)

    def _command(self, cmd):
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

    # Scripts see replies as the server's Lua does: a missing value is false, an array a table.
    def _redis_call(self, *args):
        reply = self._command([str(a) for a in args])
        if "error" in reply:
            raise LuaError(reply["error"])
        result = reply["result"]
        if result is None:
            return False
        if isinstance(result, list):
            return self.lua.table_from([False if r is None else r for r in result])
        return result

    def _eval(self, script, numkeys, rest):
        lua = self.lua
        g = lua.globals()
        g.KEYS = lua.table_from(rest[:numkeys])
        g.ARGV = lua.table_from(rest[numkeys:])
        try:
            result = lua.execute(script)
        except LuaError as e:
            return {"error": f"ERR Error running script: {e}"}
        return {"result": self._from_lua(result)}

    def _from_lua(self, v):
        if v is None or v is False:
            return None
        if v is True:
            return 1
        if isinstance(v, float):
            return int(v)
        if isinstance(v, (int, str)):
            return v
        return [self._from_lua(x) for x in v.values()]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
