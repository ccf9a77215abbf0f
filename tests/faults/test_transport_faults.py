"""A server, proxy or name that lets the message down: the channel gets
FAILURE with a cause a PBX administrator can act on, the log says the same,
and the run still ends normally with exactly its two commands."""

import socket
import struct
import time

import pytest

from fault_support import API_PATH, ScriptedServer, response, send_failure_text, with_password
from netbed_support import HOSTS

API_ADDRESS = HOSTS["api.example.test"]
FIELD = (b"X-Filler", b"f" * 1000)  # 1,012 bytes with its CRLF


def header_block(fields, body=b"ok"):
    return [response(200, body, fields)]


def reset(conn):
    # An abortive close: the peer sees a reset, not an orderly end.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# what the server sends once it has read the request, words the cause must hold
BROKEN_REPLIES = {
    "closed before answering": ([], ["empty reply"]),
    "reset before answering": ([reset], ["reset"]),
    "closed in the status line": ([b"HTTP/1.1 2"], []),
    # Without an announced length the cut is just as much a broken reply: the
    # header never ended, so no body (not even an empty one) ever arrived.
    "closed after the status line": ([b"HTTP/1.1 200 OK\r\n"], []),
    "closed mid-header": ([b"HTTP/1.1 200 OK\r\nX-Par"], []),
    "closed after a whole field": ([b"HTTP/1.1 200 OK\r\nX-Partial: 1\r\n"], []),
    "closed mid-header, length announced": (
        [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Par"], []),
    "closed after the last field, length announced": (
        [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"], []),
    # libcurl's fixed limits: 300 KiB for the whole block, 100 KiB for a field.
    "header block over 300 KiB": (header_block([FIELD] * 310), ["header"]),
    "one field over 100 KiB": (header_block([(b"X-Big", b"b" * 102400)]), ["header"]),
}


@pytest.mark.parametrize("script, words", BROKEN_REPLIES.values(), ids=BROKEN_REPLIES)
def test_reply_broken_before_its_body(agi, script, words):
    with ScriptedServer(script, host=API_ADDRESS) as server:
        run = agi(with_password(server.url("api.example.test")))
    text = send_failure_text(run)
    prefix = 'Post "http://user:***@api.example.test:%d%s": ' % (server.port, API_PATH)
    assert text.startswith(prefix), text
    cause = text[len(prefix):]
    assert cause.strip(), text
    for word in words:
        assert word in cause.lower(), text


def test_header_block_just_inside_the_limits_is_read(agi):
    # About 280 KiB in all, one field of 99 KiB: inside both of libcurl's
    # limits, so no smaller limit of the program's own may refuse it.
    fields = [FIELD] * 180 + [(b"X-Big", b"b" * (99 * 1024))]
    with ScriptedServer(header_block(fields, b"accepted"), host=API_ADDRESS) as server:
        run = agi(with_password(server.url("api.example.test")))
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": "accepted"}


def test_body_sent_slowly_is_waited_for(agi):
    pieces = [b"piece%d " % i for i in range(10)]
    script = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"]
    for piece in pieces:
        script += [0.3, b"%x\r\n%s\r\n" % (len(piece), piece)]
    script.append(b"0\r\n\r\n")
    with ScriptedServer(script, host=API_ADDRESS) as server:
        start = time.monotonic()
        run = agi(with_password(server.url("api.example.test")))
        took = time.monotonic() - start
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS",
                             "RESULT": b"".join(pieces).decode().strip()}
    assert took >= 2.5  # the whole body was waited for, not cut short


def test_expired_certificate_is_refused(agi, ca):
    expired = ca.server_context("api.example.test", "DNS:api.example.test", expired=True)
    with ScriptedServer([response(200, b"never")], host=API_ADDRESS, tls=expired) as server:
        run = agi(with_password(server.url("api.example.test")))
    text = send_failure_text(run)
    assert text.startswith('Post "https://user:***@api.example.test:%d%s": '
                           % (server.port, API_PATH)), text
    assert "expired" in text, text
    assert server.received == []


CLOSED_PROXY = "http://proxy.example.test:3199"  # nothing listens there

# base URL, environment, words the cause must hold: the peer that failed,
# as the administrator configured it
UNREACHABLE = {
    "HTTP proxy refuses connections": (
        "http://api.example.test:8080", {"HTTP_PROXY": CLOSED_PROXY},
        ["proxy.example.test", "3199"]),
    "HTTPS proxy refuses connections": (
        "https://api.example.test:8443", {"HTTPS_PROXY": CLOSED_PROXY},
        ["proxy.example.test", "3199"]),
    "SOCKS proxy refuses connections": (
        "https://api.example.test:8443", {"HTTPS_PROXY": "socks5://socks.example.test:1081"},
        ["socks.example.test", "1081"]),
    "name that does not resolve, http": (
        "http://nowhere.example.test:8080", {}, ["resolve", "nowhere.example.test"]),
    "name that does not resolve, https": (
        "https://nowhere.example.test", {}, ["resolve", "nowhere.example.test"]),
    "proxy name that does not resolve": (
        "http://api.example.test:8080", {"HTTP_PROXY": "http://noproxy.example.test:3128"},
        ["resolve", "proxy", "noproxy.example.test"]),
}


@pytest.mark.parametrize("base, env, words", UNREACHABLE.values(), ids=UNREACHABLE)
def test_unreachable_peer(agi, hosts, base, env, words):
    start = time.monotonic()
    run = agi(with_password(base), env=env)
    took = time.monotonic() - start
    text = send_failure_text(run)
    shown = base.replace("://", "://user:***@", 1)
    assert text.startswith('Post "%s%s": ' % (shown, API_PATH)), text
    for word in words:
        assert word in text.lower(), text
    assert hosts.api.requests == []
    assert took < 15  # a refusal and an unknown name end the attempt at once
