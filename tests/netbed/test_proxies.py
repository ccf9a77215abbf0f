"""Proxy choice as the environment tells it, made for each request anew:
which variable counts, which proxy kinds work, which hosts always go
direct, NO_PROXY, and the refusal of HTTP_PROXY under CGI."""

import pytest

from netbed_servers import basic_credentials as basic
from netbed_support import api_url, check_token_kept, describe, ways

P = "http://proxy.example.test:3128"
P2 = "http://proxy.example.test:3130"
PT = "https://proxy.example.test:3129"
S = "socks5://socks.example.test:1080"
HTTP_URL = "http://api.example.test:8080"
HTTPS_URL = "https://api.example.test:8443"
DIRECT = "direct"
CGI_REFUSAL = "refusing to use HTTP_PROXY value in CGI environment"


def forward(proxy):
    return f"forward {proxy}"


def connect(proxy):
    return f"connect {proxy}"


def send(bed, run_program, base, env):
    bed.api.reply(api_url(base), body="queued")
    return run_program(base, env)


@pytest.mark.parametrize("env, base, way", [
    pytest.param({"HTTP_PROXY": P}, HTTP_URL, forward(P), id="HTTP_PROXY-http"),
    pytest.param({"HTTP_PROXY": P}, HTTPS_URL, DIRECT, id="HTTP_PROXY-not-for-https"),
    pytest.param({"HTTPS_PROXY": P}, HTTPS_URL, connect(P), id="HTTPS_PROXY-https"),
    pytest.param({"HTTPS_PROXY": P}, HTTP_URL, DIRECT, id="HTTPS_PROXY-not-for-http"),
    pytest.param({"http_proxy": P2}, HTTP_URL, forward(P2), id="http_proxy"),
    pytest.param({"https_proxy": P2}, HTTPS_URL, connect(P2), id="https_proxy"),
    pytest.param({"HTTP_PROXY": P, "http_proxy": P2}, HTTP_URL, forward(P),
                 id="HTTP_PROXY-before-http_proxy"),
    pytest.param({"HTTPS_PROXY": P, "https_proxy": P2}, HTTPS_URL, connect(P),
                 id="HTTPS_PROXY-before-https_proxy"),
    pytest.param({"HTTP_PROXY": "", "http_proxy": P2}, HTTP_URL, forward(P2),
                 id="empty-HTTP_PROXY-is-unset"),
    pytest.param({"HTTPS_PROXY": "", "https_proxy": P2}, HTTPS_URL, connect(P2),
                 id="empty-HTTPS_PROXY-is-unset"),
    pytest.param({"HTTP_PROXY": "proxy.example.test:3128"}, HTTP_URL, forward(P),
                 id="no-scheme-name"),
    pytest.param({"HTTPS_PROXY": "203.0.113.5:3130"}, HTTPS_URL, connect(P2),
                 id="no-scheme-address"),
    pytest.param({"HTTP_PROXY": PT}, HTTP_URL, forward(PT), id="tls-proxy-http"),
    pytest.param({"HTTPS_PROXY": PT}, HTTPS_URL, connect(PT), id="tls-proxy-https"),
    pytest.param({"HTTP_PROXY": S}, HTTP_URL, "socks", id="socks5-http"),
    pytest.param({"HTTPS_PROXY": S}, HTTPS_URL, "socks", id="socks5-https"),
    pytest.param({"HTTP_PROXY": S}, "http://198.51.100.7:8080", "socks", id="socks5-ipv4"),
    pytest.param({"HTTPS_PROXY": S}, "https://[2001:db8::7]:8443", "socks", id="socks5-ipv6"),
    pytest.param({"HTTP_PROXY": "http://[bad"}, HTTP_URL, DIRECT, id="unreadable-ignored"),
    pytest.param({"HTTPS_PROXY": P + "/%zz"}, HTTPS_URL, DIRECT, id="unreadable-ignored-https"),
    # An unreadable upper-case value is still set, so the lower-case one is
    # not consulted.
    pytest.param({"HTTP_PROXY": "http://[bad", "http_proxy": P2}, HTTP_URL, DIRECT,
                 id="unreadable-HTTP_PROXY-hides-http_proxy"),
    pytest.param({"ALL_PROXY": P, "all_proxy": P}, HTTP_URL, DIRECT, id="ALL_PROXY-unused-http"),
    pytest.param({"ALL_PROXY": P, "all_proxy": P}, HTTPS_URL, DIRECT,
                 id="ALL_PROXY-unused-https"),
    pytest.param({"HTTP_PROXY": P, "no_proxy": "api.example.test"}, HTTP_URL, DIRECT,
                 id="no_proxy"),
    pytest.param({"HTTP_PROXY": P, "NO_PROXY": "", "no_proxy": "api.example.test"}, HTTP_URL,
                 DIRECT, id="empty-NO_PROXY-is-unset"),
    pytest.param({"HTTP_PROXY": P, "NO_PROXY": "other.example.test",
                  "no_proxy": "api.example.test"}, HTTP_URL, forward(P),
                 id="NO_PROXY-before-no_proxy"),
])
def test_proxy_variables(bed, run_program, env, base, way):
    run = send(bed, run_program, base, env)
    assert (run.channel_result, run.result) == ("SUCCESS", "queued"), describe(bed, run)
    assert ways(bed) == [way], describe(bed, run)
    check_token_kept(bed, [True])


@pytest.mark.parametrize("variable, base", [("HTTP_PROXY", HTTP_URL),
                                            ("HTTPS_PROXY", HTTPS_URL)])
def test_proxy_credentials_go_to_the_proxy_only(bed, run_program, variable, base):
    run = send(bed, run_program, base, {variable: "http://pat:pw1@proxy.example.test:3128"})
    assert (run.channel_result, run.result) == ("SUCCESS", "queued"), describe(bed, run)
    (record,) = bed.proxy.records
    assert record.header("Proxy-Authorization") == basic("pat", "pw1")
    (request,) = bed.api.requests
    assert request.header("Proxy-Authorization") is None and b"pw1" not in request.raw


def test_proxy_refusal_over_http_is_the_reply(bed, run_program):
    bed.proxy.refuse = True
    run = send(bed, run_program, HTTP_URL, {"HTTP_PROXY": P})
    assert (run.channel_result, run.result) == ("SUCCESS", "refused by proxy"), describe(bed, run)
    assert ways(bed) == [forward(P) + " (stopped)"]


def test_proxy_refusing_the_tunnel_fails(bed, run_program):
    bed.proxy.refuse = True
    run = send(bed, run_program, HTTPS_URL, {"HTTPS_PROXY": P})
    assert run.channel_result == "FAILURE", describe(bed, run)
    assert run.result.startswith(f'Post "{api_url(HTTPS_URL)}": '), run.result
    assert ways(bed) == [connect(P) + " (stopped)"]


@pytest.mark.parametrize("base", [
    "http://localhost:8080", "http://127.0.0.1:8080", "http://[::1]:8080",
    "http://127.1.2.3:8080", "https://localhost:8443", "https://[::1]:8443",
])
@pytest.mark.parametrize("proxy", [P, S])
def test_loopback_always_direct(bed, run_program, base, proxy):
    env = {"HTTP_PROXY": proxy, "HTTPS_PROXY": proxy, "http_proxy": proxy,
           "https_proxy": proxy}
    run = send(bed, run_program, base, env)
    assert (run.channel_result, run.result) == ("SUCCESS", "queued"), describe(bed, run)
    assert ways(bed) == [DIRECT]


@pytest.mark.parametrize("no_proxy, base, proxied", [
    ("*", HTTP_URL, False),
    ("*", HTTPS_URL, False),
    ("api.example.test", HTTP_URL, False),
    ("api.example.test", HTTPS_URL, False),
    ("api.example.test", "http://sub.api.example.test:8080", False),
    ("api.example.test", "http://other.example.test:8080", True),
    ("other.example.test", HTTPS_URL, True),
    ("example.test", HTTP_URL, False),
    ("ample.test", HTTP_URL, True),
    (".api.example.test", HTTP_URL, True),
    (".api.example.test", "http://sub.api.example.test:8080", False),
    ("*.api.example.test", HTTP_URL, True),
    ("*.api.example.test", "https://sub.api.example.test:8443", False),
    ("API.Example.TEST", HTTP_URL, False),
    ("api.example.test", "http://API.EXAMPLE.TEST:8080", False),
    ("other.example.test,api.example.test", HTTP_URL, False),
    ("api.example.test:8080", HTTP_URL, False),
    ("api.example.test:8081", HTTP_URL, True),
    ("api.example.test:80", "http://api.example.test", False),
    ("api.example.test:443", "https://api.example.test", False),
    ("api.example.test:443", "http://api.example.test", True),
    ("198.51.100.7", "http://198.51.100.7:8080", False),
    ("198.51.100.7", HTTP_URL, True),
    ("198.51.100.7:8080", "http://198.51.100.7:8080", False),
    ("198.51.100.7:8081", "http://198.51.100.7:8080", True),
    ("198.51.100.0/24", "http://198.51.100.7:8080", False),
    ("198.51.100.0/24", "https://198.51.100.8:8443", False),
    ("198.51.101.0/24", "http://198.51.100.7:8080", True),
    ("2001:db8::7", "http://[2001:db8::7]:8080", False),
    ("2001:db8::/32", "https://[2001:db8::7]:8443", False),
    ("[2001:db8::7]:8080", "http://[2001:db8::7]:8080", False),
    ("[2001:db8::7]:8081", "http://[2001:db8::7]:8080", True),
])
def test_no_proxy_entries(bed, run_program, no_proxy, base, proxied):
    run = send(bed, run_program, base, {"HTTP_PROXY": P, "HTTPS_PROXY": P, "NO_PROXY": no_proxy})
    assert (run.channel_result, run.result) == ("SUCCESS", "queued"), describe(bed, run)
    via_proxy = forward(P) if base.startswith("http:") else connect(P)
    assert ways(bed) == [via_proxy if proxied else DIRECT]


@pytest.mark.parametrize("env, base, way", [
    pytest.param({"REQUEST_METHOD": "POST", "HTTP_PROXY": P}, HTTP_URL, None, id="refused"),
    pytest.param({"REQUEST_METHOD": "GET", "HTTP_PROXY": P, "NO_PROXY": "api.example.test"},
                 HTTP_URL, None, id="refused-despite-NO_PROXY"),
    pytest.param({"REQUEST_METHOD": "POST", "HTTP_PROXY": P, "NO_PROXY": "*"}, HTTP_URL, None,
                 id="refused-despite-NO_PROXY-star"),
    pytest.param({"REQUEST_METHOD": "POST", "HTTP_PROXY": P}, "http://localhost:8080", None,
                 id="refused-despite-loopback"),
    pytest.param({"REQUEST_METHOD": "POST", "http_proxy": P}, HTTP_URL, None,
                 id="refused-lower-case"),
    pytest.param({"REQUEST_METHOD": "POST", "HTTP_PROXY": P}, HTTPS_URL, DIRECT,
                 id="https-unaffected"),
    pytest.param({"REQUEST_METHOD": "POST", "HTTP_PROXY": P, "HTTPS_PROXY": P}, HTTPS_URL,
                 connect(P), id="https-proxy-unaffected"),
    pytest.param({"REQUEST_METHOD": "POST", "HTTPS_PROXY": P}, HTTP_URL, DIRECT,
                 id="no-http-proxy"),
    pytest.param({"REQUEST_METHOD": "", "HTTP_PROXY": P}, HTTP_URL, forward(P),
                 id="empty-REQUEST_METHOD"),
])
def test_http_proxy_refused_under_cgi(bed, run_program, env, base, way):
    run = send(bed, run_program, base, env)
    if way is None:
        assert run.channel_result == "FAILURE", describe(bed, run)
        assert run.result.startswith(f'Post "{api_url(base)}": {CGI_REFUSAL}'), run.result
        assert ways(bed) == []
    else:
        assert (run.channel_result, run.result) == ("SUCCESS", "queued"), describe(bed, run)
        assert ways(bed) == [way]


# Each hop of a redirect chain chooses its own way.
@pytest.mark.parametrize("env, first, target, hops", [
    pytest.param({"HTTP_PROXY": P, "HTTPS_PROXY": PT}, HTTP_URL,
                 "https://api.example.test:8443/n", [forward(P), connect(PT)], id="http-to-https"),
    pytest.param({"HTTP_PROXY": P}, HTTP_URL, "https://api.example.test:8443/n",
                 [forward(P), DIRECT], id="http-proxy-only"),
    pytest.param({"HTTPS_PROXY": P}, HTTPS_URL, "http://api.example.test:8080/n",
                 [connect(P), DIRECT], id="https-to-http"),
    pytest.param({"HTTP_PROXY": P, "NO_PROXY": "other.example.test"}, HTTP_URL,
                 "http://other.example.test:8080/n", [forward(P), DIRECT], id="no-proxy-hop"),
    pytest.param({"HTTP_PROXY": P}, HTTP_URL, "http://localhost:8080/n", [forward(P), DIRECT],
                 id="to-loopback"),
    pytest.param({"HTTPS_PROXY": S}, HTTP_URL, "https://sub.api.example.test:8443/n",
                 [DIRECT, "socks"], id="socks-hop"),
])
def test_proxy_chosen_for_each_hop(bed, run_program, env, first, target, hops):
    bed.api.reply(api_url(first), 307, location=target)
    bed.api.reply(target, body="arrived")
    run = run_program(first, env)
    assert (run.channel_result, run.result) == ("SUCCESS", "arrived"), describe(bed, run)
    assert ways(bed) == hops


def test_cgi_refusal_stops_a_redirect_to_http(bed, run_program):
    bed.api.reply(api_url(HTTPS_URL), 302, location="http://api.example.test:8080/n")
    run = run_program(HTTPS_URL, {"REQUEST_METHOD": "POST", "HTTP_PROXY": P})
    assert run.channel_result == "FAILURE", describe(bed, run)
    assert run.result.startswith(f'Post "http://api.example.test:8080/n": {CGI_REFUSAL}'), \
        run.result
    assert ways(bed) == [DIRECT]
