"""A web application that accepts a request and never answers holds a
session only until the reply limit; the outbox then keeps the message, as
for any web application it can't reach, also when a stop comes while the
requests hang."""

import signal
import socket
import threading
from concurrent.futures import ThreadPoolExecutor

from outbox_support import eventually, listed, queued, send

TIMED_OUT = "Operation timed out after 1"  # libcurl's words, then the milliseconds


class Silent:
    """Accepts every connection, reads what comes and never says a word;
    `requests` counts the connections that brought bytes."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.requests = 0
        self.connections = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)
        for conn in self.connections:
            conn.close()
        self.listener.close()

    def _serve(self):
        for _ in range(1200):  # two minutes at most
            if self.stopping.is_set():
                return
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(5)
            self.connections.append(conn)
            try:
                if conn.recv(65536):
                    self.requests += 1
            except OSError:
                pass


def test_without_an_outbox_the_session_fails_at_the_limit(start_server):
    server = start_server("--reply-timeout", "1", outbox_options=False)
    with Silent() as api:
        variables = send(server, api.url)
    assert variables["CHANNEL_RESULT"] == "FAILURE"
    assert TIMED_OUT in variables["RESULT"], variables


def test_the_outbox_keeps_a_message_that_got_no_reply(start_server, tool):
    server = start_server("--reply-timeout", "1")
    with Silent() as api:
        entry, cause = queued(send(server, api.url))
    assert TIMED_OUT in cause, cause
    assert [e["id"] for e in listed(tool)] == [entry]


def test_a_stop_while_requests_hang_leaves_them_in_the_outbox(start_server, tool):
    server = start_server("--reply-timeout", "2", "--drain-timeout", "20")
    with Silent() as api, ThreadPoolExecutor(3) as pool:
        sessions = [pool.submit(send, server, api.url, str(n)) for n in range(3)]
        eventually(lambda: api.requests == 3, "three requests hanging")
        server.send_signal(signal.SIGTERM)
        entries = [queued(session.result())[0] for session in sessions]
        assert server.wait(60) == 0, server.log()
    assert sorted(e["id"] for e in listed(tool)) == sorted(entries)
