"""The test bed itself, driven by curl(1): when these fail, the program's
tests below say nothing about the program."""

import socket
import subprocess

import pytest

from netbed_support import HOSTS, have_curl

pytestmark = pytest.mark.skipif(not have_curl(), reason="curl(1) is not installed")


def curl(bed, *args):
    done = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", bed.ca,
                           "--proxy-cacert", bed.ca, *args],
                          env={"PATH": "/usr/bin:/bin"}, capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


def test_names_resolve_to_the_test_hosts_only(netbed):
    assert socket.getaddrinfo("sub.api.example.test", 80, socket.AF_INET)[0][4][0] == \
        HOSTS["sub.api.example.test"]
    with pytest.raises(socket.gaierror):
        socket.getaddrinfo("unknown.example.test", 80)


# curl options, the URL, then what the proxies and the API must have seen:
# (proxy record kind, its target, its listener) or None, and the API's `via`.
CASES = [
    ([], "http://api.example.test:8080/x", None, "direct"),
    ([], "https://sub.api.example.test:8443/x", None, "direct"),
    ([], "http://[2001:db8::7]:8080/x", None, "direct"),
    ([], "http://localhost:8080/x", None, "direct"),
    (["-x", "http://proxy.example.test:3128"], "http://other.example.test:8080/x",
     ("forward", "http://other.example.test:8080/x", "http://proxy.example.test:3128"),
     "http-proxy"),
    (["-x", "http://proxy.example.test:3130"], "https://api.example.test:8443/x",
     ("connect", "api.example.test:8443", "http://proxy.example.test:3130"), "http-proxy"),
    (["-x", "https://proxy.example.test:3129"], "https://api.example.test/x",
     ("connect", "api.example.test:443", "https://proxy.example.test:3129"), "http-proxy"),
    (["-x", "https://proxy.example.test:3129"], "http://api.example.test/x",
     ("forward", "http://api.example.test/x", "https://proxy.example.test:3129"), "http-proxy"),
    (["--socks5-hostname", "socks.example.test:1080"], "https://api.example.test:8443/x",
     ("socks", "api.example.test:8443", "socks5://socks.example.test:1080"), "socks"),
    (["--socks5", "socks.example.test:1080"], "http://api.example.test:8080/x",
     ("socks", "198.51.100.7:8080", "socks5://socks.example.test:1080"), "socks"),
    (["--socks5", "socks.example.test:1080"], "http://[2001:db8::7]:8081/x",
     ("socks", "[2001:db8::7]:8081", "socks5://socks.example.test:1080"), "socks"),
]


@pytest.mark.parametrize("options, url, record, via", CASES,
                         ids=[" ".join(c[0] + [c[1]]) for c in CASES])
def test_each_way_to_the_api_is_seen(bed, options, url, record, via):
    bed.api.reply(url, body="hello")
    assert curl(bed, *options, "-d", "a=1", "-H", "Authorization: Bearer t", url) == b"hello"
    (request,) = bed.api.requests
    assert (request.method, request.body, request.via) == ("POST", b"a=1", via)
    assert request.header("Authorization") == "Bearer t"
    assert request.header("Proxy-Authorization") is None
    records = bed.proxy.records + bed.socks.records
    assert [(r.kind, r.target, r.listener) for r in records] == ([record] if record else [])


def test_proxy_credentials_and_refusal_are_recorded(bed):
    bed.proxy.refuse = True
    out = curl(bed, "-x", "http://u:pw@proxy.example.test:3128", "http://api.example.test/x")
    assert out == b"refused by proxy"
    (record,) = bed.proxy.records
    assert record.refused and record.header("Proxy-Authorization") == "Basic dTpwdw=="
    assert bed.api.requests == []


def test_redirect_replies_are_served_as_configured(bed):
    bed.api.reply("http://api.example.test:8080/a", 307, location="/b")
    bed.api.reply("http://api.example.test:8080/b", body="at b")
    assert curl(bed, "-L", "-d", "z", "http://api.example.test:8080/a") == b"at b"
    assert [(r.method, r.target, r.body) for r in bed.api.requests] == \
        [("POST", "/a", b"z"), ("POST", "/b", b"z")]
