"""Servers that misbehave on purpose, a test CA that can also issue expired
certificates, and the checks every run of the program must pass."""

import base64
import datetime
import os
import re
import socket
import ssl
import subprocess
import threading
import time

API_PATH = "/plugins/tarnwick/menu/api.php"
TOKEN = "tok-SECRET-4711"
PASSWORD = "pw-SECRET-0815"
USERINFO = "user:" + PASSWORD
# Every form a secret could take on its way out: as written, and the
# password as a Basic credential built from the user information.
SECRETS = (TOKEN.encode(), PASSWORD.encode(),
           base64.b64encode(USERINFO.encode()), base64.b64encode(PASSWORD.encode()))
OTHER_ARGS = ["100", "sip:200@pbx.example.test", "Hi there!", "7", "sms", "pjsip",
              "PJSIP/100-00000001", "main"]

DATED = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
SERVER_LIFETIME = 120  # no test server outlives this, whatever the test does
IO_TIMEOUT = 30


def with_password(url):
    """The URL with user information holding the password: no run may show it."""
    scheme, rest = url.split("://", 1)
    return f"{scheme}://{USERINFO}@{rest}"


def leaked(data):
    """The secrets found in `data` (bytes), for assertion messages."""
    return [s for s in SECRETS if s in data]


# --- Scripted server -------------------------------------------------------

WAIT = "wait"  # a script step: say nothing until the server is stopped


class ScriptedServer:
    """Accepts TCP (or TLS) connections and answers each with the same script.

    A script is a list of steps: bytes are sent, a number sleeps that many
    seconds, WAIT holds the connection silent until stop(), and a callable
    gets the socket to do anything else. After the last step the server
    closes the connection. Each request's raw bytes are kept, so a test can
    see what reached this host.
    """

    def __init__(self, script, *, host="127.0.0.1", port=0, tls=None, read_request=True):
        self.script = list(script)
        self.tls = tls
        self.read_request = read_request
        self.accepted = 0  # connections taken
        self.received = []  # raw request bytes, one entry per connection
        self.tls_errors = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def url(self, name=None):
        return "%s://%s:%d" % ("https" if self.tls else "http", name or self.host, self.port)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()

    def _accept(self):
        end = time.monotonic() + SERVER_LIFETIME
        while not self.stopping.is_set() and time.monotonic() < end:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(IO_TIMEOUT)
        try:
            if self.tls is not None:
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    with self.lock:
                        self.tls_errors.append(str(e))
                    return
            if self.read_request:
                request = _read_request(conn)
                with self.lock:
                    self.received.append(request)
            for step in self.script:
                if isinstance(step, bytes):
                    conn.sendall(step)
                elif step == WAIT:
                    self.stopping.wait(SERVER_LIFETIME)
                elif callable(step):
                    step(conn)
                else:
                    time.sleep(step)
        except OSError:
            pass  # the program hung up: part of what some tests do
        finally:
            conn.close()


def _read_request(conn):
    data = bytearray()
    while b"\r\n\r\n" not in data and len(data) < (1 << 20):
        chunk = conn.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    want = int(length.group(1)) if length else 0
    while len(body) < want:
        chunk = conn.recv(min(65536, want - len(body)))
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def response(status=200, body=b"", headers=()):
    head = [b"HTTP/1.1 %d Reply" % status]
    head += [name + b": " + value for name, value in headers]
    head += [b"Content-Length: %d" % len(body), b"Connection: close"]
    return b"\r\n".join(head) + b"\r\n\r\n" + body


# --- Test CA ---------------------------------------------------------------

CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
"""


def _openssl(directory, *args):
    done = subprocess.run(["/usr/bin/openssl", *args], cwd=directory, timeout=60,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], done.stderr.strip()))


def _stamp(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


class TestCa:
    """A CA made with the openssl tool; `openssl ca` takes explicit start and
    end dates, so it can also issue a certificate that has already expired."""

    def __init__(self, directory):
        self.dir = str(directory)
        os.mkdir(os.path.join(self.dir, "issued"))
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        self.config = os.path.join(self.dir, "ca.cnf")
        with open(self.config, "w") as f:
            f.write(CA_CONFIG.format(dir=self.dir))
        _openssl(self.dir, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                 "-days", "2", "-subj", "/CN=hollowmere fault test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.cert = os.path.join(self.dir, "ca.pem")

    def issue(self, name, alt_names, not_before, not_after):
        """Key and certificate files for a server known by `alt_names`."""
        key, csr, cert, ext = (name + suffix for suffix in (".key", ".csr", ".pem", ".ext"))
        with open(os.path.join(self.dir, ext), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=%s\n" % alt_names)
        _openssl(self.dir, "req", "-new", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
                 "-subj", "/CN=" + name)
        _openssl(self.dir, "ca", "-batch", "-notext", "-config", self.config, "-in", csr,
                 "-out", cert, "-startdate", _stamp(not_before), "-enddate", _stamp(not_after),
                 "-extfile", ext)
        return os.path.join(self.dir, cert), os.path.join(self.dir, key)

    def server_context(self, name, alt_names, *, expired=False):
        now = datetime.datetime.now(datetime.timezone.utc)
        if expired:
            window = (now - datetime.timedelta(days=30), now - datetime.timedelta(days=1))
        else:
            window = (now - datetime.timedelta(days=1), now + datetime.timedelta(days=2))
        cert, key = self.issue(name, alt_names, *window)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["http/1.1"])
        return context


# --- What every run must show ------------------------------------------------

def check_agi_contract(run):
    """Exit 0, exactly two commands that the host takes as one SET VARIABLE
    of four words each, CHANNEL_RESULT then RESULT, nothing else set, and
    no secret on standard error or in a command."""
    from agi_host import format_exchange, format_result  # tools/ is on the path
    shown = format_exchange(run) + "\n" + format_result(run)
    assert run.returncode == 0, shown
    assert [c.words[:3] for c in run.commands] == [
        [b"SET", b"VARIABLE", b"CHANNEL_RESULT"], [b"SET", b"VARIABLE", b"RESULT"]], shown
    assert [len(c.words) for c in run.commands] == [4, 4], shown
    assert [name for name, _ in run.sets] == [b"CHANNEL_RESULT", b"RESULT"], shown
    assert all(len(c.raw) <= 8191 and c.raw.endswith(b"\n") for c in run.commands), shown
    for line in run.command_lines:
        assert not leaked(line), shown
    assert not leaked(run.stderr), shown


def send_failure_text(run):
    """RESULT of a failed send, after checking it is also the log's text."""
    result = run.raw_variables[b"RESULT"]
    assert run.raw_variables[b"CHANNEL_RESULT"] == b"FAILURE"
    m = re.fullmatch(DATED + rb"Error on response\.\n\[ERROR\] - (.*)\n", run.stderr)
    assert m, "not a failed-send log entry: %r" % run.stderr
    assert m.group(1) == result
    return result.decode("utf-8", "backslashreplace")

