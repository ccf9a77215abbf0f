"""The program against nginx, tinyproxy and microsocks: what reaches the
message API through them, and what the dialplan sees."""

import time

import pytest

from netbed_support import API_PATH, FORM, TOKEN

API = "api.example.test"
SUB = "sub.api.example.test"
OTHER = "other.example.test"


def written(log, since, enough):
    """The log's lines after `since` once `enough(lines)` holds, or as they
    are after ten seconds: nginx and tinyproxy write a request's line once
    its answer has gone out, so the program may be done before they are."""
    deadline = time.monotonic() + 10
    while not enough(lines := log.lines(since)) and time.monotonic() < deadline:
        time.sleep(0.02)
    return lines


def hops(nginx, since, count):
    """nginx's access log after `since`, one dict per request it answered,
    once it holds `count`."""
    out = []
    for line in written(nginx, since, lambda lines: len(lines) >= count):
        scheme, host, method, uri, protocol, *rest = line.split()
        fields = dict(part.split("=", 1) for part in rest)
        out.append(dict(scheme=scheme, host=host, method=method, uri=uri, protocol=protocol,
                        **fields))
    return out


def arrived_once(bed, token_allowed):
    """The message reached the double exactly once, whole, with the token
    only when allowed."""
    requests = list(bed.api.requests)
    assert len(requests) == 1, [(r.method, r.target) for r in requests]
    request = requests[0]
    assert (request.method, request.path.endswith(API_PATH), request.body) == ("POST", True, FORM)
    assert request.header_all("Authorization") == ([f"Bearer {TOKEN}"] if token_allowed else [])
    return request


def succeeded(bed, run):
    assert (run.channel_result, run.result) == ("SUCCESS", bed.reply.decode())


@pytest.mark.parametrize("scheme, protocol, tls", [
    ("https", "HTTP/2.0", "TLSv1.3"),
    ("http", "HTTP/1.1", "-"),
])
def test_nginx_front_negotiates_protocol_and_gzip(bed, run_program, scheme, protocol, tls):
    since = bed.nginx.mark()
    run = run_program(f"{scheme}://{API}")
    succeeded(bed, run)  # RESULT is the reply as the application wrote it, not the gzip bytes
    arrived_once(bed, token_allowed=True)
    assert [(h["protocol"], h["tls"], h["enc"], h["auth"]) for h in hops(bed.nginx, since, 1)] == \
        [(protocol, tls, "gzip", "yes")]


@pytest.mark.parametrize("url, chain", [
    # upgrade to https on the same host, a subdomain, a foreign host, and back:
    # each another origin than the first, so none gets the token
    (f"http://{API}/up", [("http", API, "yes"), ("https", API, "no"), ("https", SUB, "no"),
                          ("https", OTHER, "no"), ("https", API, "no")]),
    # a downgrade to plain http never carries the token, even on the same host
    (f"https://{API}/down", [("https", API, "yes"), ("http", API, "no")]),
], ids=["up-sub-foreign-back", "downgrade"])
def test_redirect_chain_carries_token_only_where_allowed(bed, run_program, url, chain):
    since = bed.nginx.mark()
    run = run_program(url)
    succeeded(bed, run)
    seen = hops(bed.nginx, since, len(chain))
    assert [(h["scheme"], h["host"], h["auth"]) for h in seen] == chain, seen
    # 307/308 keep the POST on every hop, each https hop on HTTP/2
    assert {h["method"] for h in seen} == {"POST"}, seen
    assert all(h["protocol"] == "HTTP/2.0" for h in seen if h["scheme"] == "https"), seen
    arrived_once(bed, token_allowed=chain[-1][2] == "yes")


@pytest.mark.parametrize("scheme, variable, logged", [
    ("http", "HTTP_PROXY", f"POST http://{API}{API_PATH} "),
    ("https", "HTTPS_PROXY", f"CONNECT {API}:443 "),
])
def test_through_tinyproxy(bed, run_program, scheme, variable, logged):
    since_proxy, since_nginx = bed.tinyproxy.mark(), bed.nginx.mark()
    run = run_program(f"{scheme}://{API}", env={variable: "http://proxy.example.test:3128"})
    succeeded(bed, run)
    arrived_once(bed, token_allowed=True)
    proxy_log = written(bed.tinyproxy, since_proxy,
                        lambda lines: any(logged in line for line in lines))
    assert any(logged in line for line in proxy_log), proxy_log
    seen = hops(bed.nginx, since_nginx, 1)
    assert len(seen) == 1 and seen[0]["enc"] == "gzip", seen
    if scheme == "https":
        # the tunnel is end to end: HTTP/2 and TLS 1.3 with nginx itself
        assert (seen[0]["protocol"], seen[0]["tls"]) == ("HTTP/2.0", "TLSv1.3"), seen


def test_through_microsocks(bed, run_program):
    since, since_socks = bed.nginx.mark(), bed.socks.mark()
    run = run_program(f"https://{API}", env={"HTTPS_PROXY": "socks5://socks.example.test:1080"})
    succeeded(bed, run)
    arrived_once(bed, token_allowed=True)
    seen = hops(bed.nginx, since, 1)
    assert [(h["protocol"], h["tls"]) for h in seen] == [("HTTP/2.0", "TLSv1.3")], seen
    socks_log = bed.socks.lines(since_socks)
    assert [line for line in socks_log if "connected to" in line and line.endswith(":443")], \
        socks_log
