"""The multi-host test bed: test hosts, a test CA, the message API on every
host, an HTTP proxy and a SOCKS5 proxy, all inside a private network and
mount namespace, plus a fixture that runs the program there.

The session refuses to start unless it runs in a network namespace of its
own (only the loopback link) and a mount namespace of its own, so nothing it
does can reach the real network or change the machine's /etc files.  ctest
starts it as `unshare -mn python3 -m pytest tests/netbed`.
"""

import os
import socket
import ssl
import sys
from dataclasses import dataclass

import pytest

import namespace
import netbed_servers as servers
from namespace import sh
from netbed_support import (API_V6, ARGS, HOSTS, LOOPBACKS, PROXY_SOURCES, SILENT_TLS,
                            SOCKS_SOURCES, TOKEN)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import agi_host  # noqa: E402  (the simulated PBX lives in tools/)


def _make_ca(tmp):
    """A CA made for this run, and one server certificate for every test name."""
    openssl = "/usr/bin/openssl"
    ca_key, ca, key, csr, cert = (os.path.join(tmp, n) for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    sh(openssl, "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=netbed test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    sh(openssl, "req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=api.example.test")
    names = ",".join([f"DNS:{n}" for n in [*HOSTS, "localhost"]] +
                     [f"IP:{a}" for a in [*HOSTS.values(), API_V6, "127.0.0.1", "::1"]])
    ext = os.path.join(tmp, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    sh(openssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


@dataclass
class Bed:
    ca: str
    program: str
    api: servers.MessageApi
    proxy: servers.HttpProxy
    socks: servers.SocksProxy
    silent: servers.SilentServer

    def reset(self):
        for part in (self.api, self.proxy, self.socks, self.silent):
            part.reset()


@pytest.fixture(scope="session")
def netbed(tmp_path_factory):
    program = os.environ.get("HOLLOWMERE_AGI")
    if not program or not os.access(program, os.X_OK):
        pytest.fail("set HOLLOWMERE_AGI to the built hollowmere_agi program", pytrace=False)
    tmp = str(tmp_path_factory.mktemp("netbed"))
    namespace.enter("the test bed", tmp,
                    [*HOSTS.values(), PROXY_SOURCES[socket.AF_INET], SOCKS_SOURCES[socket.AF_INET]],
                    [API_V6, PROXY_SOURCES[socket.AF_INET6], SOCKS_SOURCES[socket.AF_INET6]])

    ca, cert, key = _make_ca(tmp)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
    tls.set_alpn_protocols(["http/1.1"])

    via = {a: "http-proxy" for a in PROXY_SOURCES.values()}
    via.update({a: "socks" for a in SOCKS_SOURCES.values()})
    api = servers.MessageApi(tls, via)
    proxy = servers.HttpProxy(PROXY_SOURCES, tls)
    socks = servers.SocksProxy(SOCKS_SOURCES)
    silent = servers.SilentServer()
    bed = Bed(ca, os.path.abspath(program), api, proxy, socks, silent)
    try:
        for name in ("api.example.test", "sub.api.example.test", "other.example.test"):
            for port in (80, 8080, 8081):
                api.listen(HOSTS[name], port)
            for port in (443, 8443):
                api.listen(HOSTS[name], port, tls=True)
        for port in (8080, 8081):
            api.listen(API_V6, port)
        api.listen(API_V6, 8443, tls=True)
        for address in LOOPBACKS:
            api.listen(address, 8080)
            api.listen(address, 8443, tls=True)
        proxy_address = HOSTS["proxy.example.test"]
        proxy.listen(proxy_address, 3128, "http://proxy.example.test:3128")
        proxy.listen(proxy_address, 3130, "http://proxy.example.test:3130")
        proxy.listen(proxy_address, 3129, "https://proxy.example.test:3129", tls=True)
        socks.listen(HOSTS["socks.example.test"], 1080, "socks5://socks.example.test:1080")
        silent.listen(*SILENT_TLS)
        yield bed
    finally:
        for part in (api, proxy, socks, silent):
            part.stop()


@pytest.fixture
def bed(netbed):
    netbed.reset()
    yield netbed
    netbed.reset()


@dataclass
class Run:
    returncode: int
    variables: dict
    stderr: bytes

    @property
    def channel_result(self):
        return self.variables.get("CHANNEL_RESULT")

    @property
    def result(self):
        return self.variables.get("RESULT")


@pytest.fixture
def run_program(bed):
    """Runs the program for one message to `purl`, with exactly the
    environment given (plus PATH, TZ and the test CA), and checks what holds
    for every run: exit status 0, both variables set, the token not on
    standard error."""

    def run(purl, env=None, token=TOKEN, timeout=60):
        full_env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "SSL_CERT_FILE": bed.ca}
        full_env.update(env or {})
        agi = agi_host.run_agi(bed.program, [token, purl, *ARGS], env=full_env,
                               timeout=timeout)
        result = Run(agi.returncode, agi.variables, agi.stderr)
        assert result.returncode == 0, agi_host.format_result(agi)
        assert set(result.variables) == {"CHANNEL_RESULT", "RESULT"}, agi_host.format_result(agi)
        assert token.encode() not in result.stderr, "the token was written to standard error"
        return result

    return run

