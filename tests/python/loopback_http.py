"""The HTTP server the loopback mocks share: threads per connection, on 127.0.0.1."""

from http.server import ThreadingHTTPServer


class LoopbackHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many clients connect at once (concurrent calls, each on a connection of its own): the default backlog of 5
    # drops their handshakes, which the client retries only after a second.
    request_queue_size = 128
