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
    for attempt in range(5):
        port = free_port()
        ports = ["--port", "0", "--tls-port", str(port)] if tls else ["--port", str(port)]
        proc = subprocess.Popen([server, "--save", "", "--appendonly", "no", *ports, "--bind", "127.0.0.1", *extra],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A busy machine may take a while to start it; one that exits found its port taken meanwhile (another
        # process got the free port first) and is started again on another.
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.01)
        if proc.poll() is None:
            break
    else:
        raise AssertionError(f"redis-server did not start (exit status {proc.returncode})")
    try:
        if time.monotonic() >= deadline:
            raise AssertionError("redis-server did not start")
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)
