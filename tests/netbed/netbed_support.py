"""Names, addresses and checks that the test bed's fixtures and tests share."""

import shutil
import socket
import urllib.parse

from netbed_servers import route_key

API_PATH = "/plugins/tarnwick/menu/api.php"
TOKEN = "tok-Q7xv3-secret"

# Documentation-range addresses only: if anything ever escaped the namespace
# it could reach nobody.
HOSTS = {
    "api.example.test": "198.51.100.7",
    "sub.api.example.test": "198.51.100.8",
    "other.example.test": "198.51.100.9",
    "proxy.example.test": "203.0.113.5",
    "socks.example.test": "203.0.113.6",
}
API_V6 = "2001:db8::7"
PROXY_SOURCES = {socket.AF_INET: "203.0.113.5", socket.AF_INET6: "2001:db8::5"}
SOCKS_SOURCES = {socket.AF_INET: "203.0.113.6", socket.AF_INET6: "2001:db8::6"}
LOOPBACKS = ("127.0.0.1", "::1", "127.1.2.3")
SILENT_TLS = ("198.51.100.7", 9443)

# The worked example: what the program is asked to send, and the form it
# must send for it.
ARGS = ["100", "sip:200@pbx.example.test", "Hi there!", "7", "sms", "pjsip",
        "PJSIP/100-00000001", "main"]
FORM = (b"action=send&astchan=PJSIP%2F100-00000001&body=Hi+there%21&branch=main"
        b"&channel=pjsip&context=sms&from=100&msgqueueid=7&to=200")
CONTENT_TYPE = "application/x-www-form-urlencoded"


def have_curl():
    return shutil.which("curl") is not None


def api_url(base):
    """The request URL the program builds from a base URL."""
    return base + API_PATH


def describe(bed, run=None):
    """What the bed saw, for assertion messages."""
    lines = []
    if run is not None:
        lines.append(f"CHANNEL_RESULT={run.channel_result!r} RESULT={run.result!r}")
    for r in bed.api.requests:
        lines.append(f"api: {r.method} {r.url} via {r.via}; Authorization="
                     f"{r.header('Authorization')!r} Referer={r.header('Referer')!r} "
                     f"Content-Type={r.header('Content-Type')!r} body={r.body[:40]!r}")
    for p in bed.proxy.records + bed.socks.records:
        lines.append(f"{p.listener}: {p.kind} {p.target} {p.address_type}")
    return "\n".join(lines) or "(nothing reached any server)"


def check_token_kept(bed, allowed):
    """Each request carries the bearer token exactly when allowed[i] says so,
    and the token appears nowhere else in any request."""
    requests = bed.api.requests
    assert len(requests) == len(allowed), describe(bed)
    for request, allow in zip(requests, allowed):
        expected = f"Bearer {TOKEN}" if allow else None
        assert request.header_all("Authorization") == ([expected] if allow else []), \
            describe(bed)
        if not allow:
            assert TOKEN.encode() not in request.raw, describe(bed)


def ways(bed):
    """Which way each request that reached the API went, in order: "direct",
    "socks", or the proxy record's kind and listener ("forward http://...",
    "connect https://..."); proxy records that led to no API request follow,
    marked "(stopped)"."""
    proxy = list(bed.proxy.records)
    socks = list(bed.socks.records)
    out = []
    for request in bed.api.requests:
        parts = urllib.parse.urlsplit(request.url)
        authority = parts.netloc
        if request.via == "direct":
            out.append("direct")
        elif request.via == "http-proxy" and proxy:
            record = proxy.pop(0)
            wanted = request.url if record.kind == "forward" else authority
            got = route_key(record.target) if record.kind == "forward" else record.target
            assert got == wanted, describe(bed)
            out.append(f"{record.kind} {record.listener}")
        elif request.via == "socks" and socks:
            record = socks.pop(0)
            address = request.address if ":" not in request.address else f"[{request.address}]"
            assert record.target in (authority, f"{address}:{parts.port}"), describe(bed)
            out.append("socks")
        else:
            out.append(f"{request.via} without a record")
    out += [f"{r.kind} {r.listener} (stopped)" for r in proxy + socks]
    return out

