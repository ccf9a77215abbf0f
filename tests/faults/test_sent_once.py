"""A message goes out at most once per attempt, even when libcurl would
send it again by itself: a web application that answers one request on a
connection and closes the next one unanswered, over HTTP/1.1 and HTTP/2
(there also refusing the stream). Whether it acted on that request the
program can't know, so it fails."""

import re
import socket
import ssl
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest

from agi_host import run_fastagi
from built_program import built_program
from fastagi_process import FastAgiServer
from fault_support import API_PATH, IO_TIMEOUT, OTHER_ARGS, SERVER_LIFETIME, TOKEN, _read_request

AGAIN = "/again"


class AnswersOnce:
    """Answers the first request on each connection and closes the
    connection at the next one without a word. The message API's path is
    redirected (307, so the POST goes again) to AGAIN on the same server,
    so that a single run reuses its connection; AGAIN gets a 200.
    `targets` are the paths of the requests that arrived, in order."""

    def __init__(self, tls=None, refuse=False):
        self.tls = tls
        # HTTP/2: refuse the stream first. Its body has arrived, so whatever
        # the server claims, it may have been acted on.
        self.refuse = refuse
        self.targets = []
        self.lock = threading.Lock()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()

    def reply(self, target):
        """(status, headers, body) for the first request on a connection."""
        with self.lock:
            self.targets.append(target)
        if target == API_PATH:
            return 307, [("location", AGAIN), ("content-length", "0")], b""
        return 200, [("content-length", "6")], b"stored"

    def passed_on(self, target):
        with self.lock:
            self.targets.append(target)

    def _accept(self):
        for _ in range(int(SERVER_LIFETIME / 0.1)):
            if self.stopping.is_set():
                return
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(IO_TIMEOUT)
        try:
            if self.tls is None:
                self._serve_http1(conn)
            else:
                conn = self.tls.wrap_socket(conn, server_side=True)
                self._serve_http2(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def _serve_http1(self, conn):
        target = _target(_read_request(conn))
        if target is None:
            return
        status, headers, body = self.reply(target)
        head = "".join("%s: %s\r\n" % field for field in headers)
        conn.sendall(b"HTTP/1.1 %d Reply\r\n%s\r\n%s" % (status, head.encode(), body))
        target = _target(_read_request(conn))
        if target is not None:
            self.passed_on(target)

    def _serve_http2(self, conn):
        h2c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        h2c.initiate_connection()
        conn.sendall(h2c.data_to_send())
        paths, answered = {}, False
        while True:
            data = conn.recv(65536)
            if not data:
                return
            for event in h2c.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    paths[event.stream_id] = dict(event.headers)[b":path"].decode()
                elif isinstance(event, h2.events.DataReceived):
                    h2c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    if answered:
                        self.passed_on(paths[event.stream_id])
                        if self.refuse:
                            h2c.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                            conn.sendall(h2c.data_to_send())
                        return
                    answered = True
                    status, headers, body = self.reply(paths[event.stream_id])
                    h2c.send_headers(event.stream_id, [(":status", str(status)), *headers],
                                     end_stream=not body)
                    if body:
                        h2c.send_data(event.stream_id, body, end_stream=True)
            conn.sendall(h2c.data_to_send())


def _target(request):
    found = re.match(rb"[A-Z]+ (\S+)", request)
    return found.group(1).decode() if found else None


@pytest.fixture(params=["http/1.1", "h2", "h2-refused"])
def answers_once(request, ca):
    tls = None
    if request.param != "http/1.1":
        tls = ca.server_context("api.example.test", "IP:127.0.0.1")
        tls.set_alpn_protocols(["h2"])
    with AnswersOnce(tls, refuse=request.param == "h2-refused") as server:
        yield server


def test_a_request_closed_unanswered_is_not_sent_again(agi, answers_once):
    run = agi(answers_once.url())
    assert answers_once.targets == [API_PATH, AGAIN], run.stderr
    assert run.variables["CHANNEL_RESULT"] == "FAILURE", run.stderr


@pytest.fixture
def fastagi_server(ca, tmp_path):
    program = built_program("HOLLOWMERE_FASTAGI", "hollowmere_fastagi")
    server = FastAgiServer(program, tmp_path / "server.log",
                           env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "SSL_CERT_FILE": ca.cert})
    try:
        yield server.start()
    finally:
        server.kill()


def test_the_server_does_not_send_it_again_either(fastagi_server, answers_once):
    run = run_fastagi(fastagi_server.address, [TOKEN, answers_once.url(), *OTHER_ARGS],
                      values={"agi_uniqueid": "once"}, timeout=60)
    assert answers_once.targets == [API_PATH, AGAIN], fastagi_server.log()
    assert run.variables["CHANNEL_RESULT"] == "FAILURE", fastagi_server.log()
