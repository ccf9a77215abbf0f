"""An HTTP/2 message API that answers before it has read the request body.

HTTP/2 lets a server send its whole answer as soon as a request's header
block has arrived and then end the stream with RST_STREAM(NO_ERROR), telling
the client to stop sending the body; the client must keep the answer. This
server does exactly that for every request, over TLS with ALPN offering h2
alone. It never opens a stream's flow-control window, so a client whose body
is larger than the initial window (65,535 bytes) still has body to send when
the answer arrives. What does arrive is discarded, and handed back to the
connection's window, so the connection stays usable for later requests.
"""

import socketserver
import ssl
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        api = self.server.api
        self.request.settimeout(30)  # a client that stops talking does not keep a thread
        try:
            with api.context.wrap_socket(self.request, server_side=True) as tls:
                self._converse(tls, api)
        except (ssl.SSLError, OSError):
            pass  # a client that hangs up is done with; nothing to answer

    def _converse(self, tls, api):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        tls.sendall(conn.data_to_send())
        while data := tls.recv(65536):
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    with api.lock:
                        api.requests.append(event.headers)
                    self._answer(conn, event.stream_id, api.body)
                elif isinstance(event, h2.events.DataReceived):
                    conn.acknowledge_received_data(event.flow_controlled_length,
                                                   event.stream_id)
            tls.sendall(conn.data_to_send())

    @staticmethod
    def _answer(conn, stream_id, body):
        conn.send_headers(stream_id, [(":status", "200"),
                                      ("content-type", "application/json"),
                                      ("content-length", str(len(body)))])
        conn.send_data(stream_id, body, end_stream=True)
        conn.reset_stream(stream_id, h2.errors.ErrorCodes.NO_ERROR)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False


class EarlyAnswerApi:
    """The server on loopback; use as a context manager. `requests` holds
    each request's header fields, (name, value) in order."""

    def __init__(self, certfile, keyfile, body):
        self.body = body
        self.requests = []
        self.lock = threading.Lock()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certfile, keyfile)
        self.context.set_alpn_protocols(["h2"])
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.api = self
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)

    @property
    def url(self):
        return "https://localhost:%d" % self._server.server_address[1]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._thread.join(5)
        self._server.server_close()
