"""Servers of the multi-host test bed: a recording message API that listens on
many host addresses at once, a recording HTTP proxy (absolute-form requests
and CONNECT tunnels, plain or over TLS) and a small SOCKS5 proxy.

Everything here binds only to the addresses that the test bed put on the
private namespace's loopback link, runs in daemon threads and stops when the
session's fixtures call stop().  The proxies open their onward connections
from an address of their own, so the message API can tell from the peer
address alone which way a request reached it.
"""

import base64
import ipaddress
import select
import socket
import socketserver
import struct
import threading
import urllib.parse
from dataclasses import dataclass, field

IO_TIMEOUT = 30  # no peer that stops talking keeps a server thread for longer


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: tuple = ()  # (name, value) pairs, e.g. (("Location", "/next"),)
    hold: threading.Event = None  # answer only once this is set


@dataclass
class Request:
    """One request as it arrived at a message API listener."""
    scheme: str  # "http" or "https": the listener's kind
    address: str  # the listener's address, the host the request arrived at
    port: int
    peer: str  # the connecting side's address
    peer_port: int
    via: str  # "direct", "http-proxy" or "socks", judged from `peer`
    method: str
    target: str
    version: str
    headers: list  # (name, value), in order
    body: bytes

    def header(self, name):
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def host(self):
        """The Host field, as the client wrote it."""
        return self.header("Host")

    @property
    def url(self):
        """The request's URL as the route table names it: port always written."""
        return route_key(f"{self.scheme}://{self.host}{self.target}")

    @property
    def raw(self):
        """Everything the client sent, for checks that a secret never arrived."""
        lines = [f"{self.method} {self.target} {self.version}"]
        lines += [f"{k}: {v}" for k, v in self.headers]
        return "\r\n".join(lines).encode("latin-1", "replace") + b"\r\n\r\n" + self.body


@dataclass
class ProxyRecord:
    """What a proxy was asked to do."""
    kind: str  # "forward" (absolute-form request), "connect" or "socks"
    listener: str  # e.g. "http://proxy.example.test:3128", "socks5://...:1080"
    target: str  # absolute URL, CONNECT authority, or SOCKS host:port
    method: str = ""
    headers: list = field(default_factory=list)
    body: bytes = b""
    address_type: str = ""  # SOCKS: "domain", "ipv4" or "ipv6"
    refused: bool = False

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def route_key(url):
    """Normalises a URL for route lookup: lower-case host, port always written."""
    parts = urllib.parse.urlsplit(url)
    port = parts.port or {"http": 80, "https": 443}[parts.scheme]
    host = parts.hostname
    if ":" in host:
        host = f"[{host}]"
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    return f"{parts.scheme}://{host}:{port}{target}"


def _family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def _read_head(rfile):
    """Reads a request or status line and header fields; None at a clean end."""
    first = rfile.readline(65537)
    if not first:
        return None
    headers = []
    while True:
        line = rfile.readline(65537)
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    return first.decode("latin-1").rstrip("\r\n"), headers


def _field(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def _read_body(rfile, headers):
    if "chunked" in (_field(headers, "Transfer-Encoding") or "").lower():
        body = bytearray()
        while True:
            size = int(rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            body += rfile.read(size)
            rfile.readline()
    return rfile.read(int(_field(headers, "Content-Length") or 0))


def _connect_from(source_addresses, host, port):
    """Opens a TCP connection to host:port, leaving from this bed's own
    address of the matching family, so the far end can tell who called."""
    last = OSError(f"no address for {host}")
    for family, kind, proto, _, sockaddr in socket.getaddrinfo(host, port, type=socket.SOCK_STREAM):
        source = source_addresses.get(family)
        sock = socket.socket(family, kind, proto)
        try:
            sock.settimeout(IO_TIMEOUT)
            if source:
                sock.bind((source, 0))
            sock.connect(sockaddr)
            return sock
        except OSError as e:
            sock.close()
            last = e
    raise last


def _relay(a, b):
    """Copies bytes both ways until either side closes or goes quiet."""
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [], IO_TIMEOUT)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


class _Listener(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, address, port, handler, owner, tls=None):
        self.address_family = _family(address)
        self.owner = owner
        self.tls = tls
        self.address = address
        super().__init__((address, port), handler)

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are not the servers' concern


class _Connection(socketserver.StreamRequestHandler):
    timeout = IO_TIMEOUT

    def setup(self):
        # The TLS handshake runs in the connection's own thread, so one
        # silent client holds up nobody else.
        if self.server.tls is not None:
            self.request.settimeout(IO_TIMEOUT)
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()


class _Group:
    """Listeners sharing one recording; start() and stop() for the lot."""

    def __init__(self):
        self.lock = threading.Lock()
        self._listeners = []
        self._threads = []

    def _listen(self, address, port, handler, tls=None):
        listener = _Listener(address, port, handler, self, tls)
        thread = threading.Thread(target=listener.serve_forever, kwargs={"poll_interval": 0.1},
                                  daemon=True)
        thread.start()
        self._listeners.append(listener)
        self._threads.append(thread)
        return listener

    def stop(self):
        for listener in self._listeners:
            listener.shutdown()
        for listener in self._listeners:
            listener.server_close()
        for thread in self._threads:
            thread.join(5)
        self._listeners.clear()
        self._threads.clear()


class _ApiConnection(_Connection):
    def handle(self):
        api = self.server.owner
        while True:
            head = _read_head(self.rfile)
            if head is None:
                return
            line, headers = head
            method, target, version = (line.split(" ", 2) + ["", ""])[:3]
            body = _read_body(self.rfile, headers)
            peer = self.client_address[0]
            request = Request(
                scheme="https" if self.server.tls else "http", address=self.server.address,
                port=self.server.server_address[1], peer=peer, peer_port=self.client_address[1],
                via=api.via_for(peer),
                method=method, target=target, version=version, headers=headers, body=body)
            with api.lock:
                api.requests.append(request)
                reply = api.routes.get(request.url)
            if reply is None:
                reply = Reply(404, f"no route for {request.url}".encode())
            if reply.hold is not None:
                reply.hold.wait(IO_TIMEOUT)
            out = [f"HTTP/1.1 {reply.status} Status{reply.status}"]
            out += [f"{k}: {v}" for k, v in reply.headers]
            out.append(f"Content-Length: {len(reply.body)}")
            close = (_field(headers, "Connection") or "").lower() == "close"
            if close:
                out.append("Connection: close")
            self.wfile.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + reply.body)
            self.wfile.flush()
            if close:
                return


class MessageApi(_Group):
    """The web application's message API on every test host at once."""

    def __init__(self, tls_context, via_addresses):
        super().__init__()
        self.tls_context = tls_context
        self.via_addresses = via_addresses  # peer address -> "http-proxy" / "socks"
        self.requests = []
        self.routes = {}

    def listen(self, address, port, tls=False):
        self._listen(address, port, _ApiConnection, self.tls_context if tls else None)

    def via_for(self, peer):
        return self.via_addresses.get(ipaddress.ip_address(peer.split("%")[0]).compressed,
                                      "direct")

    def reply(self, url, status=200, body=b"", location=None, headers=(), hold=None):
        headers = tuple(headers)
        if location is not None:
            headers += (("Location", location),)
        if isinstance(body, str):
            body = body.encode()
        with self.lock:
            self.routes[route_key(url)] = Reply(status, body, headers, hold)

    def reset(self):
        with self.lock:
            for reply in self.routes.values():
                if reply.hold is not None:
                    reply.hold.set()  # no handler thread outlives its test
            self.requests.clear()
            self.routes.clear()


class _ProxyConnection(_Connection):
    def handle(self):
        proxy = self.server.owner
        name = self.server.name
        while True:
            head = _read_head(self.rfile)
            if head is None:
                return
            line, headers = head
            method, target, _ = (line.split(" ", 2) + ["", ""])[:3]
            if method == "CONNECT":
                record = ProxyRecord("connect", name, target, method, headers)
                proxy.record(record)
                if record.refused:
                    self._refuse()
                    return
                host, _, port = target.rpartition(":")
                try:
                    upstream = _connect_from(proxy.sources, host.strip("[]"), int(port))
                except (OSError, ValueError):
                    self._send(502, b"cannot reach " + target.encode(), close=True)
                    return
                with upstream:
                    self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    self.wfile.flush()
                    _relay(self.request, upstream)
                return
            body = _read_body(self.rfile, headers)
            record = ProxyRecord("forward", name, target, method, headers, body)
            proxy.record(record)
            close = (_field(headers, "Connection") or _field(headers, "Proxy-Connection")
                     or "").lower() == "close"
            if record.refused:
                self._refuse()
                return
            if not self._forward(proxy, method, target, headers, body) or close:
                return

    def _forward(self, proxy, method, target, headers, body):
        parts = urllib.parse.urlsplit(target)
        if parts.scheme != "http" or not parts.hostname:
            self._send(400, b"absolute http URL expected", close=True)
            return False
        origin = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        kept = [(k, v) for k, v in headers
                if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")]
        out = [f"{method} {origin} HTTP/1.1"] + [f"{k}: {v}" for k, v in kept]
        out += ["Connection: close"]
        try:
            upstream = _connect_from(proxy.sources, parts.hostname, parts.port or 80)
        except OSError:
            self._send(502, b"cannot reach " + target.encode(), close=True)
            return False
        with upstream:
            upstream.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)
            rfile = upstream.makefile("rb")
            head = _read_head(rfile)
            if head is None:
                self._send(502, b"no reply from " + target.encode(), close=True)
                return False
            status, reply_headers = head
            reply_body = _read_body(rfile, reply_headers)
        kept = [(k, v) for k, v in reply_headers
                if k.lower() not in ("connection", "content-length", "transfer-encoding")]
        out = [status] + [f"{k}: {v}" for k, v in kept]
        out.append(f"Content-Length: {len(reply_body)}")
        self.wfile.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + reply_body)
        self.wfile.flush()
        return True

    def _refuse(self):
        self._send(403, b"refused by proxy", close=True)

    def _send(self, status, body, close=False):
        out = [f"HTTP/1.1 {status} Status{status}", f"Content-Length: {len(body)}"]
        if close:
            out.append("Connection: close")
        self.wfile.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)
        self.wfile.flush()


class HttpProxy(_Group):
    """A recording forward proxy: absolute-form requests and CONNECT tunnels."""

    def __init__(self, sources, tls_context):
        super().__init__()
        self.sources = sources  # address family -> address onward connections leave from
        self.tls_context = tls_context
        self.records = []
        self.refuse = False  # answer 403 to everything

    def listen(self, address, port, name, tls=False):
        listener = self._listen(address, port, _ProxyConnection,
                                self.tls_context if tls else None)
        listener.name = name

    def record(self, record):
        with self.lock:
            record.refused = self.refuse
            self.records.append(record)

    def reset(self):
        with self.lock:
            self.records.clear()
            self.refuse = False


_SOCKS_TYPES = {1: "ipv4", 3: "domain", 4: "ipv6"}


class _SocksConnection(_Connection):
    def handle(self):
        socks = self.server.owner
        rfile, wfile = self.rfile, self.wfile
        version, count = rfile.read(2)
        methods = rfile.read(count)
        if version != 5 or 0 not in methods:
            wfile.write(b"\x05\xff")
            return
        wfile.write(b"\x05\x00")
        wfile.flush()
        version, command, _, address_type = rfile.read(4)
        if address_type == 1:
            host = socket.inet_ntop(socket.AF_INET, rfile.read(4))
        elif address_type == 4:
            host = socket.inet_ntop(socket.AF_INET6, rfile.read(16))
        elif address_type == 3:
            host = rfile.read(rfile.read(1)[0]).decode("latin-1")
        else:
            wfile.write(b"\x05\x08\x00\x01" + bytes(6))  # address type not supported
            return
        (port,) = struct.unpack("!H", rfile.read(2))
        shown = f"[{host}]:{port}" if address_type == 4 else f"{host}:{port}"
        socks.record(ProxyRecord("socks", self.server.name, shown,
                                 address_type=_SOCKS_TYPES[address_type]))
        if command != 1:
            wfile.write(b"\x05\x07\x00\x01" + bytes(6))  # command not supported
            return
        try:
            upstream = _connect_from(socks.sources, host, port)
        except OSError:
            wfile.write(b"\x05\x05\x00\x01" + bytes(6))  # connection refused
            return
        with upstream:
            bound, bound_port = upstream.getsockname()[:2]
            if ":" in bound:
                reply = b"\x05\x00\x00\x04" + socket.inet_pton(socket.AF_INET6, bound)
            else:
                reply = b"\x05\x00\x00\x01" + socket.inet_pton(socket.AF_INET, bound)
            wfile.write(reply + struct.pack("!H", bound_port))
            wfile.flush()
            _relay(self.request, upstream)


class SocksProxy(_Group):
    """A SOCKS5 proxy without authentication that serves CONNECT only."""

    def __init__(self, sources):
        super().__init__()
        self.sources = sources
        self.records = []

    def listen(self, address, port, name):
        self._listen(address, port, _SocksConnection).name = name

    def record(self, record):
        with self.lock:
            self.records.append(record)

    def reset(self):
        with self.lock:
            self.records.clear()


class _SilentConnection(socketserver.BaseRequestHandler):
    """Accepts, keeps what the client sends, and never answers."""

    def handle(self):
        owner = self.server.owner
        data = bytearray()
        with owner.lock:
            owner.received.append(data)
        self.request.settimeout(IO_TIMEOUT)
        try:
            while len(data) < 65536:
                chunk = self.request.recv(65536)
                if not chunk:
                    break
                with owner.lock:
                    data += chunk
        except OSError:
            pass


class SilentServer(_Group):
    """A TCP listener that never says a word: records the first bytes of
    each connection (a TLS ClientHello, for instance)."""

    def __init__(self):
        super().__init__()
        self.received = []  # one bytearray per connection

    def listen(self, address, port):
        self._listen(address, port, _SilentConnection)

    def reset(self):
        with self.lock:
            self.received.clear()


def client_hello_alpn(data):
    """The ALPN protocol names offered in a TLS ClientHello, in order, or
    None when the bytes hold no complete ClientHello with that extension."""
    try:
        if data[0] != 0x16:
            return None
        record_length = struct.unpack("!H", data[3:5])[0]
        hello = data[5:5 + record_length]
        if hello[0] != 1:
            return None
        pos = 4 + 2 + 32  # handshake header, version, random
        pos += 1 + hello[pos]  # session id
        pos += 2 + struct.unpack("!H", hello[pos:pos + 2])[0]  # cipher suites
        pos += 1 + hello[pos]  # compression methods
        end = pos + 2 + struct.unpack("!H", hello[pos:pos + 2])[0]
        pos += 2
        while pos + 4 <= end:
            kind, length = struct.unpack("!HH", hello[pos:pos + 4])
            pos += 4
            if kind == 16:  # application_layer_protocol_negotiation
                names, p = [], pos + 2
                while p < pos + length:
                    names.append(hello[p + 1:p + 1 + hello[p]].decode("ascii"))
                    p += 1 + hello[p]
                return names
            pos += length
    except (IndexError, struct.error):
        return None
    return None


def basic_credentials(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
