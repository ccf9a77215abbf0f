"""Fault, hostile-input, secret and signal tests.

Everything here runs inside a private network and mount namespace, started
as `unshare -mn python3 -m pytest tests/faults`: the test hosts live on
documentation addresses on the namespace's own loopback link, the hosts
file names them, and any other name fails at once, so no request can leave
the machine whatever the program does.  The session refuses to start
anywhere else.
"""

import os
import signal
import socket
import sys
from dataclasses import dataclass

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "netbed"))

import namespace  # noqa: E402
import netbed_servers as servers  # noqa: E402
from agi_host import run_agi  # noqa: E402
from built_program import built_program  # noqa: E402
from fault_support import OTHER_ARGS, TOKEN, TestCa, check_agi_contract  # noqa: E402
from netbed_support import HOSTS, PROXY_SOURCES, SOCKS_SOURCES  # noqa: E402

ALL_NAMES = ",".join([f"DNS:{name}" for name in [*HOSTS, "localhost"]] +
                     [f"IP:{address}" for address in [*HOSTS.values(), "127.0.0.1"]])


@pytest.fixture(scope="session", autouse=True)
def private_namespace(tmp_path_factory):
    namespace.enter("tests/faults", str(tmp_path_factory.mktemp("namespace")),
                    [*HOSTS.values(), PROXY_SOURCES[socket.AF_INET],
                     SOCKS_SOURCES[socket.AF_INET]])


@pytest.fixture(scope="session")
def program():
    return built_program("HOLLOWMERE_AGI")


@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    return TestCa(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="session")
def tls(ca):
    """A server context whose certificate names every test host and loopback."""
    return ca.server_context("api.example.test", ALL_NAMES)


@dataclass
class Hosts:
    api: servers.MessageApi  # api, sub.api and other.example.test on 8080 and 8443
    proxy: servers.HttpProxy  # proxy.example.test:3128
    socks: servers.SocksProxy  # socks.example.test:1080

    def reset(self):
        for part in (self.api, self.proxy, self.socks):
            part.reset()


@pytest.fixture(scope="session")
def test_hosts(tls):
    via = {address: "http-proxy" for address in PROXY_SOURCES.values()}
    via.update({address: "socks" for address in SOCKS_SOURCES.values()})
    parts = Hosts(servers.MessageApi(tls, via), servers.HttpProxy(PROXY_SOURCES, tls),
                  servers.SocksProxy(SOCKS_SOURCES))
    try:
        for name in ("api.example.test", "sub.api.example.test", "other.example.test"):
            parts.api.listen(HOSTS[name], 8080)
            parts.api.listen(HOSTS[name], 8443, tls=True)
        parts.proxy.listen(HOSTS["proxy.example.test"], 3128, "http://proxy.example.test:3128")
        parts.socks.listen(HOSTS["socks.example.test"], 1080, "socks5://socks.example.test:1080")
        yield parts
    finally:
        for part in (parts.api, parts.proxy, parts.socks):
            part.stop()


@pytest.fixture
def hosts(test_hosts):
    test_hosts.reset()
    yield test_hosts
    test_hosts.reset()


@pytest.fixture
def agi(program, ca):
    """Runs the program for one message to `url` as the PBX would, with the
    token and only PATH, TZ and the test CA in its environment, and checks
    what must hold for every run (check_agi_contract) unless told not to."""

    def run(url, *, token=TOKEN, args=None, env=None, check=True, **options):
        full_env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "SSL_CERT_FILE": ca.cert}
        full_env.update(env or {})
        options.setdefault("timeout", 60)
        args = [token, url, *OTHER_ARGS] if args is None else args
        result = run_agi(program, args, env=full_env, **options)
        if check:
            check_agi_contract(result)
        return result

    return run


@pytest.fixture
def default_sighup():
    """The PBX starts its child with SIGHUP at its default action; make sure
    the child inherits that even when the test run itself was started
    with it ignored (nohup, some CI runners)."""
    before = signal.signal(signal.SIGHUP, signal.SIG_DFL)
    yield
    signal.signal(signal.SIGHUP, before)
