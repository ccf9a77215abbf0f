"""The token and a password in the URL's user information, on every kind of
path a message can take: neither may show on standard error, in RESULT or
in an error text (the agi fixture checks that on every run in this
directory), and the recording servers and proxies, which see everything,
show where each one went.  The token may reach only the first request's
host and its subdomains, never over plain http after an https start; the
password reaches nobody."""

from dataclasses import dataclass, field

import pytest

from fault_support import (API_PATH, TOKEN, ScriptedServer, leaked, send_failure_text,
                           with_password)
from netbed_servers import route_key
from netbed_support import HOSTS

HTTP = "http://api.example.test:8080"
HTTPS = "https://api.example.test:8443"
OTHER = "http://other.example.test:8080/n"
SUB = "http://sub.api.example.test:8080/n"
PROXY = "http://proxy.example.test:3128"
SOCKS = "socks5://socks.example.test:1080"
AUTHORIZATION = f"Authorization: Bearer {TOKEN}".encode()


@dataclass
class Path:
    first: str  # the base URL the message is sent to (the password is added), or
    # None for the scripted server's
    routes: list = field(default_factory=list)  # (url, status, Location or None)
    env: dict = field(default_factory=dict)
    allowed: list = field(default_factory=list)  # per API request: may it carry the token?
    outcome: str = "SUCCESS"
    refuse: bool = False  # the HTTP proxy answers everything with 403
    script: list = None  # a scripted server answers the first request instead


def api(base):
    return base + API_PATH


PATHS = {
    "http": Path(HTTP, [(api(HTTP), 200, None)], allowed=[True]),
    "https": Path(HTTPS, [(api(HTTPS), 200, None)], allowed=[True]),
    "forward proxy": Path(HTTP, [(api(HTTP), 200, None)], {"HTTP_PROXY": PROXY}, [True]),
    "tunnel through a proxy": Path(HTTPS, [(api(HTTPS), 200, None)], {"HTTPS_PROXY": PROXY},
                                   [True]),
    "SOCKS proxy": Path(HTTPS, [(api(HTTPS), 200, None)], {"HTTPS_PROXY": SOCKS}, [True]),
    "redirect to a foreign host": Path(HTTP, [(api(HTTP), 307, OTHER), (OTHER, 200, None)],
                                       allowed=[True, False]),
    "redirect to a subdomain": Path(HTTP, [(api(HTTP), 302, SUB), (SUB, 200, None)],
                                    allowed=[True, False]),
    "https to http on the same host": Path(
        HTTPS, [(api(HTTPS), 308, HTTP + "/n"), (HTTP + "/n", 200, None)], allowed=[True, False]),
    "foreign host through a forward proxy": Path(
        HTTP, [(api(HTTP), 307, OTHER), (OTHER, 200, None)], {"HTTP_PROXY": PROXY},
        [True, False]),
    "foreign host through a tunnel": Path(
        HTTPS, [(api(HTTPS), 307, "https://other.example.test:8443/n"),
                ("https://other.example.test:8443/n", 200, None)], {"HTTPS_PROXY": PROXY},
        [True, False]),
    "foreign host and back": Path(
        HTTP, [(api(HTTP), 302, OTHER), (OTHER, 302, HTTP + "/back"), (HTTP + "/back", 200, None)],
        allowed=[True, False, True]),
    "ten redirects": Path(HTTP, [(api(HTTP), 302, API_PATH)], allowed=[True] * 10,
                          outcome="FAILURE"),
    "unreadable Location": Path(HTTP, [(api(HTTP), 302, "http://[bad")], allowed=[True],
                                outcome="FAILURE"),
    # Read as host api.example.test by one parser and other.example.test by
    # another: it must not be followed at all.
    "Location with a second at-sign": Path(
        HTTP, [(api(HTTP), 302, "http://x@api.example.test@other.example.test:8080/n"),
               (OTHER, 200, None)], allowed=[True], outcome="FAILURE"),
    "tunnel refused": Path(HTTPS, env={"HTTPS_PROXY": PROXY}, refuse=True, outcome="FAILURE"),
    "HTTP proxy refused under CGI": Path(HTTP, env={"HTTP_PROXY": PROXY,
                                                    "REQUEST_METHOD": "POST"},
                                         outcome="FAILURE"),
    "connection cut mid-body": Path(None, script=[
        b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"], outcome="FAILURE"),
    "reply cut mid-header": Path(None, script=[
        b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-"], outcome="FAILURE"),
}


def without_one_authorization(raw, allowed):
    """The request's bytes, less the one Authorization field it may carry."""
    if allowed:
        assert raw.count(AUTHORIZATION) == 1, raw
        raw = raw.replace(AUTHORIZATION, b"", 1)
    return raw


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS)
def test_secrets_stay_where_they_belong(agi, hosts, path):
    for url, status, location in path.routes:
        hosts.api.reply(url, status, body="reply at " + url.split("://")[1].split("/")[0],
                        location=location)
    hosts.proxy.refuse = path.refuse
    if path.script is not None:
        with ScriptedServer(path.script, host=HOSTS["api.example.test"]) as server:
            run = agi(with_password(server.url("api.example.test")), env=path.env)
        # The scripted server stands for the first host: the token belongs there.
        (raw,) = server.received
        assert not leaked(without_one_authorization(raw, True)), raw
    else:
        run = agi(with_password(path.first), env=path.env)
    assert run.variables["CHANNEL_RESULT"] == path.outcome, run.variables

    requests = hosts.api.requests
    assert len(requests) == len(path.allowed), [r.url for r in requests]
    for request, allowed in zip(requests, path.allowed):
        assert not leaked(without_one_authorization(request.raw, allowed)), \
            (request.url, request.raw)
    may_carry = {r.url for r, allowed in zip(requests, path.allowed) if allowed}
    for record in hosts.proxy.records:
        seen = "\r\n".join([record.target] + [f"{k}: {v}" for k, v in record.headers])
        seen = seen.encode("latin-1") + b"\r\n" + record.body
        # A forward proxy carries the request as it is; a tunnel's CONNECT
        # carries no field of the request inside it.
        forwarded = record.kind == "forward" and route_key(record.target) in may_carry
        assert not leaked(without_one_authorization(seen, forwarded)), seen
    for record in hosts.socks.records:
        assert not leaked(record.target.encode()), record.target


def test_password_hidden_in_a_url_that_cannot_be_parsed(agi, hosts):
    # The URL is quoted back in the error text, so the password must be
    # hidden there too, even though the URL never parsed.
    run = agi(with_password(HTTP + "/%zz"))
    text = send_failure_text(run)
    assert text.startswith('parse "http://user:***@api.example.test:8080/%zz'), text
    assert hosts.api.requests == []
