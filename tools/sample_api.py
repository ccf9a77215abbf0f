#!/usr/bin/python3
"""A small recording stand-in for the web application's message API.

It listens on loopback only, records every request exactly as it arrived
(method, target, headers in order, raw body bytes) and answers with a reply
that can be shaped to show how the AGI program copes: any status and body,
gzip or another content coding, chunked transfer, a connection cut in the
middle of the body, or raw bytes.  Usable as a module and on the command
line:

    tools/sample_api.py --once                  # one request, default reply
    tools/sample_api.py --status 500 --body 'internal error' --timeout 120
    tools/sample_api.py --cert server.pem --key server.key
"""

import argparse
import gzip
import socket
import ssl
import sys
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_PATH = "/plugins/tarnwick/menu/api.php"
DEFAULT_BODY = b'{"status":"queued","id":1}'


@dataclass
class Reply:
    status: int = 200
    body: bytes = DEFAULT_BODY
    content_type: str = "application/json"
    headers: tuple = ()  # further (name, value) fields, e.g. ("Content-Encoding", "br")
    gzip: bool = False  # compress the body and say so in Content-Encoding
    chunk_size: int = 0  # > 0: Transfer-Encoding chunked, in pieces of this size
    cut_after: int = None  # send only this many body bytes, then close the connection
    raw: bytes = None  # send exactly these bytes as the whole response, then close


@dataclass
class Request:
    method: str
    target: str  # the request target exactly as it appeared on the request line
    version: str
    headers: list  # (name, value) in the order received
    body: bytes
    alpn: str = None  # protocol chosen through ALPN on TLS connections
    server_name: str = None  # the name the client asked for through SNI

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else None

    def header(self, name):
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def form_pairs(self):
        return urllib.parse.parse_qsl(self.body.decode("ascii", "surrogateescape"),
                                      keep_blank_values=True, errors="surrogateescape")

    @property
    def form(self):
        return dict(self.form_pairs)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30  # a client that stops talking does not keep a thread forever

    def log_message(self, format, *args):
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _serve(self):
        body = self._read_body()
        conn = self.connection
        # Taken from the request line itself: http.server folds a leading "//"
        # in self.path, which would hide exactly what the program sent.
        target = self.requestline.split()[1]
        request = Request(
            method=self.command, target=target, version=self.request_version,
            headers=list(self.headers.items()), body=body,
            alpn=conn.selected_alpn_protocol() if isinstance(conn, ssl.SSLSocket) else None,
            server_name=getattr(conn, "hollowmere_server_name", None))
        api = self.server.api
        reply = api.reply(request) if callable(api.reply) else api.reply
        # Record before answering: once the client has its reply the record is there.
        with api.lock:
            api.requests.append(request)
        self.close_connection = True
        self._send(reply or Reply())
        for callback in api.listeners:
            callback(request)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _serve

    def _send(self, reply):
        if reply.raw is not None:
            self.wfile.write(reply.raw)
            self.wfile.flush()
            return
        body = gzip.compress(reply.body) if reply.gzip else reply.body
        self.send_response(reply.status)
        if reply.content_type:
            self.send_header("Content-Type", reply.content_type)
        if reply.gzip:
            self.send_header("Content-Encoding", "gzip")
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.chunk_size:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        sent = body if reply.cut_after is None else body[:reply.cut_after]
        if reply.chunk_size:
            for i in range(0, len(sent), reply.chunk_size):
                piece = sent[i:i + reply.chunk_size]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if reply.cut_after is None:
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(sent)
        self.wfile.flush()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    ssl_context = None

    def finish_request(self, request, client_address):
        if self.ssl_context is None:
            return super().finish_request(request, client_address)
        # The handshake runs in the connection's own thread, so a client that
        # rejects the certificate costs nothing but its own connection.
        request.settimeout(30)
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            with self.api.lock:
                self.api.tls_errors.append(str(e))
            return
        with self.api.lock:
            self.api.alpn_chosen.append(tls.selected_alpn_protocol())
        try:
            super().finish_request(tls, client_address)
        finally:
            self.shutdown_request(tls)

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of what is being tested


class SampleApi:
    """The recording server; use as a context manager or call start()/stop()."""

    def __init__(self, reply=None, *, certfile=None, keyfile=None, host="127.0.0.1",
                 port=0, url_host=None, alpn=("http/1.1",)):
        self.reply = reply if reply is not None else Reply()  # a Reply or reply(request)
        self.requests = []
        self.tls_errors = []
        self.alpn_chosen = []  # per TLS connection: the protocol the server picked
        self.listeners = []  # callback(request), called after each reply has been sent
        self.url_host = url_host or host
        self.lock = threading.Lock()
        self._server = _Server((host, port), _Handler)
        self._server.api = self
        self.tls = certfile is not None
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            # The server picks the first of these that the client offers.
            ctx.set_alpn_protocols(list(alpn))

            def remember_name(sock, name, _ctx):
                sock.hollowmere_server_name = name
            ctx.sni_callback = remember_name
            self._server.ssl_context = ctx
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return "%s://%s:%d" % ("https" if self.tls else "http", self.url_host, self.port)

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join(5)
            self._thread = None
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def closed_port():
    """A loopback port with nothing listening on it, for connection-refused cases."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def format_request(request, mask_token=False):
    lines = ["%s %s %s" % (request.method, request.target, request.version)]
    for name, value in request.headers:
        if mask_token and name.lower() == "authorization" and value.startswith("Bearer "):
            token = value[len("Bearer "):]
            value = "Bearer " + token[:4] + "*" * max(len(token) - 4, 0)
        lines.append("%s: %s" % (name, value))
    lines.append("")
    lines.append("body (%d bytes): %s" % (len(request.body),
                                          request.body.decode("utf-8", "backslashreplace")))
    if (request.header("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
        lines.append("form fields:")
        for name, value in request.form_pairs:
            lines.append("  %s = %s" % (name, value.encode("utf-8", "surrogateescape")
                                        .decode("utf-8", "backslashreplace")))
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Recording stand-in for the message API, on 127.0.0.1. Prints its URL, "
                    "then each request it receives.")
    parser.add_argument("--port", type=int, default=0, help="port (default: any free one)")
    parser.add_argument("--status", type=int, default=200)
    body = parser.add_mutually_exclusive_group()
    body.add_argument("--body", help="reply body (default %s)" % DEFAULT_BODY.decode())
    body.add_argument("--body-file", help="reply body read from this file")
    parser.add_argument("--header", action="append", default=[], metavar="'NAME: VALUE'",
                        help="extra reply header field (repeatable)")
    parser.add_argument("--gzip", action="store_true", help="gzip the reply body")
    parser.add_argument("--chunked", type=int, default=0, metavar="SIZE",
                        help="send the body chunked, in pieces of SIZE bytes")
    parser.add_argument("--cut-after", type=int, metavar="N",
                        help="send only N body bytes, then close the connection")
    parser.add_argument("--cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--key", help="PEM private key for --cert (default: inside --cert)")
    parser.add_argument("--once", action="store_true", help="stop after the first request")
    parser.add_argument("--timeout", type=float, default=300.0,
                        help="stop after this many seconds (default 300)")
    opts = parser.parse_args(argv)

    if opts.body_file:
        with open(opts.body_file, "rb") as f:
            reply_body = f.read()
    elif opts.body is not None:
        reply_body = opts.body.encode("utf-8", "surrogateescape")
    else:
        reply_body = DEFAULT_BODY
    headers = tuple(tuple(part.strip() for part in h.split(":", 1)) for h in opts.header)
    reply = Reply(status=opts.status, body=reply_body, headers=headers, gzip=opts.gzip,
                  chunk_size=opts.chunked, cut_after=opts.cut_after)
    done = threading.Event()
    api = SampleApi(reply, certfile=opts.cert, keyfile=opts.key, port=opts.port)

    def show(request):
        print(format_request(request), flush=True)
        print(flush=True)
        if opts.once:
            done.set()

    api.listeners.append(show)
    with api:
        print("listening on %s (API path %s)" % (api.url, API_PATH), flush=True)
        try:
            if not done.wait(opts.timeout):
                print("stopping: %s seconds passed" % opts.timeout, file=sys.stderr)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
