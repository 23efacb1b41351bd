"""A real redis-server on a free loopback port, for the tests of the Valkey stores and backends."""
import contextlib
import shutil
import socket
import subprocess
import time

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def redis_server(*extra, tls=False):
    """Starts redis-server without persistence on a free loopback port (with `tls`, its TLS port, the plain one
    closed), yields the port once it accepts connections, and stops the server afterwards. Skips the test when
    redis-server is not installed."""
    server = shutil.which("redis-server")
    if server is None:
        pytest.skip("redis-server is not installed")
    port = free_port()
    ports = ["--port", "0", "--tls-port", str(port)] if tls else ["--port", str(port)]
    proc = subprocess.Popen([server, "--save", "", "--appendonly", "no", *ports, "--bind", "127.0.0.1", *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.01)
        else:
            raise AssertionError("redis-server did not start")
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)
