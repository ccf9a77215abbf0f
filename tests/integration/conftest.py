"""Integration tier: the program against the real servers an administrator's
setup has (nginx in front of the message API, tinyproxy, microsocks), each
started from its Debian package with its own configuration in a scratch
directory, bound only to the private namespace's documentation addresses and
stopped by PID at the end of the session.

Like tests/netbed and tests/faults this runs only inside `unshare -mn`; the
recording double still sits behind nginx, so every byte that arrived is seen.
"""

import os
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "netbed"))

import namespace  # noqa: E402
from agi_host import format_result, run_agi  # noqa: E402
from namespace import sh  # noqa: E402
from netbed_support import API_PATH, ARGS, HOSTS, TOKEN  # noqa: E402
from sample_api import Reply, SampleApi  # noqa: E402

NGINX, TINYPROXY, MICROSOCKS = "/usr/sbin/nginx", "/usr/bin/tinyproxy", "/usr/bin/microsocks"
REPLY_BODY = b'{"status":"queued","id":42,"note":"' + b"sent " * 40 + b'"}'
PROXY_PORT, SOCKS_PORT = 3128, 1080

# Each redirect hop is one nginx `return`; the path prefix names the hop so
# the access log shows the whole chain in order.  The last hop of each chain
# is proxied to the recording double.
REDIRECTS = {
    # upgrade on the same host, then a subdomain, a foreign host and back
    "/up": "308 https://api.example.test/sub",
    "/sub": "307 https://sub.api.example.test/away",
    "/away": "307 https://other.example.test/back",
    "/back": "307 https://api.example.test/home",
    # downgrade from https to plain http on the same host
    "/down": "307 http://api.example.test/plain",
}
PROXIED = ("", "/home", "/plain")


def _make_ca(tmp):
    openssl = "/usr/bin/openssl"
    ca_key, ca, key, csr, cert, ext = (os.path.join(tmp, n) for n in (
        "ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "server.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    sh(openssl, "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
       "-subj", "/CN=integration test CA", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    sh(openssl, "req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=api.example.test")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in HOSTS) +
                "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    sh(openssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
       "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def _wait_listening(address, port, proc, log):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        try:
            socket.create_connection((address, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    pytest.fail(f"{proc.args[0]} did not listen on {address}:{port}: "
                f"{_read(log)[-2000:]}", pytrace=False)


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Server:
    """One real server run in the foreground as our child."""

    def __init__(self, argv, log, listens, cwd):
        self.log = log
        with open(os.path.join(cwd, "stdout"), "ab") as out:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
        for address, port in listens:
            _wait_listening(address, port, self.proc, log)

    def mark(self):
        """Where the log ends now; lines() after a mark show one test's traffic."""
        return len(_read(self.log))

    def lines(self, since=0):
        return _read(self.log)[since:].splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def _nginx_conf(tmp, cert, key, api_port):
    listens = "".join(f"        listen {a}:80;\n        listen {a}:443 ssl http2;\n"
                      for name, a in HOSTS.items() if "api" in name or name.startswith("other"))
    returns = "".join(f"        location = {p}{API_PATH} {{ return {target}{API_PATH}; }}\n"
                      for p, target in REDIRECTS.items())
    proxied = "".join(f"        location = {p}{API_PATH} {{ proxy_pass http://127.0.0.1:{api_port}; }}\n"
                      for p in PROXIED)
    temp = "".join(f"    {k}_temp_path {tmp}/{k};\n"
                   for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""user root root;
daemon off;
master_process off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log info;
events {{ worker_connections 64; }}
http {{
{temp}    map $http_authorization $auth {{ "" no; default yes; }}
    log_format chain '$scheme $host $request_method $uri $server_protocol '
                     'tls=$ssl_protocol status=$status enc=$sent_http_content_encoding auth=$auth';
    access_log {tmp}/access.log chain;
    server {{
{listens}        server_name _;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.3;
        gzip on;
        gzip_types *;
        gzip_min_length 0;
        gzip_proxied any;
        proxy_set_header Host $host;
{returns}{proxied}        location / {{ return 404; }}
    }}
}}
"""


@dataclass
class Peers:
    program: str
    ca: str
    api: SampleApi
    nginx: Server
    tinyproxy: Server
    socks: Server
    reply: bytes = REPLY_BODY


@pytest.fixture(scope="session")
def peers(tmp_path_factory):
    program = os.environ.get("HOLLOWMERE_AGI")
    if not program or not os.access(program, os.X_OK):
        pytest.fail("set HOLLOWMERE_AGI to the built hollowmere_agi program", pytrace=False)
    for tool in (NGINX, TINYPROXY, MICROSOCKS):
        if not os.access(tool, os.X_OK):
            pytest.fail(f"{tool} is missing (scripts/setup.sh installs it)", pytrace=False)
    tmp = str(tmp_path_factory.mktemp("integration"))
    namespace.enter("tests/integration", tmp, list(HOSTS.values()))
    ca, cert, key = _make_ca(tmp)

    started = []
    api = SampleApi(Reply(body=REPLY_BODY)).start()
    try:
        ngx_dir = os.path.join(tmp, "nginx")
        os.mkdir(ngx_dir)
        conf = os.path.join(ngx_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(_nginx_conf(ngx_dir, cert, key, api.port))
        ngx_listens = [(HOSTS[n], p) for n in ("api.example.test", "sub.api.example.test",
                                               "other.example.test") for p in (80, 443)]
        started.append(Server([NGINX, "-p", ngx_dir, "-c", conf, "-e", f"{ngx_dir}/error.log"],
                              f"{ngx_dir}/access.log", ngx_listens, ngx_dir))

        tp_dir = os.path.join(tmp, "tinyproxy")
        os.mkdir(tp_dir)
        tp_conf = os.path.join(tp_dir, "tinyproxy.conf")
        with open(tp_conf, "w") as f:
            f.write(f"Port {PROXY_PORT}\nListen {HOSTS['proxy.example.test']}\n"
                    f"PidFile \"{tp_dir}/tinyproxy.pid\"\nLogFile \"{tp_dir}/tinyproxy.log\"\n"
                    "LogLevel Info\nMaxClients 20\nTimeout 30\nConnectPort 443\n"
                    "User root\nGroup root\n")
        started.append(Server([TINYPROXY, "-d", "-c", tp_conf], f"{tp_dir}/tinyproxy.log",
                              [(HOSTS["proxy.example.test"], PROXY_PORT)], tp_dir))

        ms_dir = os.path.join(tmp, "microsocks")
        os.mkdir(ms_dir)
        # microsocks logs to standard output, which Server keeps in its directory.
        started.append(Server([MICROSOCKS, "-i", HOSTS["socks.example.test"],
                               "-p", str(SOCKS_PORT)], f"{ms_dir}/stdout",
                              [(HOSTS["socks.example.test"], SOCKS_PORT)], ms_dir))
        yield Peers(os.path.abspath(program), ca, api, *started)
    finally:
        for server in reversed(started):
            server.stop()
        api.stop()


@pytest.fixture
def bed(peers):
    with peers.api.lock:
        peers.api.requests.clear()
    return peers


@dataclass
class Run:
    variables: dict

    @property
    def channel_result(self):
        return self.variables.get("CHANNEL_RESULT")

    @property
    def result(self):
        return self.variables.get("RESULT")


@pytest.fixture
def run_program(bed):
    """Runs the program once for `url` with only the environment given (plus
    PATH, TZ and the test CA) and checks what holds for every run."""

    def run(url, env=None):
        full_env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "SSL_CERT_FILE": bed.ca}
        full_env.update(env or {})
        agi = run_agi(bed.program, [TOKEN, url, *ARGS], env=full_env, timeout=60)
        assert agi.returncode == 0, format_result(agi)
        assert set(agi.variables) == {"CHANNEL_RESULT", "RESULT"}, format_result(agi)
        assert TOKEN.encode() not in agi.stderr, "the token was written to standard error"
        return Run(agi.variables)

    return run

