"""Input a session can't take, and peers that stop talking: each ends that
session alone, with a log line saying why; an environment block that can't
be read ends it with a failure line, as exit status 1 ends a process. A
unique ID built to forge the log is escaped in it."""

import re
import socket
import struct
from concurrent.futures import ThreadPoolExecutor

import pytest

from agi_host import fastagi_block, fastagi_url
from fastagi_support import session, ten_args

SCRIPT = "hollowmere"
MIB = 1 << 20
DATED_LINE = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def block_bytes(server, args, tag):
    """The whole block the host writes for this session."""
    url = fastagi_url(server.address, SCRIPT)
    return b"".join(fastagi_block(url, SCRIPT, args, {"agi_uniqueid": tag}))


def body_for_block_of(server, url, tag, size):
    """A body of many lines that makes the block exactly `size` bytes."""
    room = size - len(block_bytes(server, ten_args(url, body=""), tag))
    return (("x" * 999 + "\n") * (room // 1000 + 1))[:room]


def test_a_unique_id_can_not_forge_a_log_line_or_steer_a_terminal(start_server, api):
    server = start_server()
    down = "http://127.0.0.1:1"
    tag = "u-1\r2027/01/02 03:04:05 stopped after 0 sessions; 0 cut short\x1b]0;owned\x07\x00end"
    shown = (rb"[u-1\x0d2027/01/02 03:04:05 stopped after 0 sessions; 0 cut short"
             rb"\x1b]0;owned\x07\x00end] ")
    for url, status in ((api.url, "SUCCESS"), (down, "FAILURE")):
        assert session(server, ten_args(url), tag).variables["CHANNEL_RESULT"] == status
    log = server.log()
    assert len(re.findall(rb"(?m)^" + DATED_LINE + re.escape(shown), log)) >= 2, log
    assert re.findall(rb"[\x00-\x09\x0b-\x1f\x7f]", log) == [], log


# (the body, or a function giving it; what the log says, None if accepted)
BLOCKS = {
    "line-65535": ("x" * (65535 - len("agi_arg_5: ")), None),
    "line-65536": ("x" * (65536 - len("agi_arg_5: ")),
                   b"a line of the environment block is 64 KiB or longer"),
    "block-1MiB": (lambda *where: body_for_block_of(*where, MIB), None),
    "block-1MiB+1": (lambda *where: body_for_block_of(*where, MIB + 1),
                     b"the environment block is larger than 1 MiB"),
}


@pytest.mark.parametrize("tag, body, refusal", [(tag, *case) for tag, case in BLOCKS.items()],
                         ids=BLOCKS)
def test_block_size_limits(shared_server, api, tag, body, refusal):
    body = body(shared_server, api.url, tag) if callable(body) else body
    run = session(shared_server, ten_args(api.url, body=body), tag)
    if refusal is None:
        assert api.requests[0].form["body"] == body
        assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    else:
        assert (api.requests, run.commands, run.agi_status) == ([], [], "FAILURE")
        # The host stops at the failure line, maybe before the server logs.
        shared_server.wait_for(re.escape(b"[%s] session ended: %s\n" % (tag.encode(), refusal)))


def connect(server):
    sock = socket.create_connection(server.address, timeout=90)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_to_end(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_connection_closed_within_the_block_gets_a_failure_line(shared_server, api):
    tag = "closed-early"
    with connect(shared_server) as sock:
        sock.sendall(block_bytes(shared_server, ten_args(api.url), tag)[:-1])
        sock.shutdown(socket.SHUT_WR)
        assert read_to_end(sock) == b"failure\n"
    assert shared_server.tagged(tag) == [
        b"session ended: the connection closed before the environment block ended"]
    assert api.requests == []


def test_reply_line_of_64_kib_ends_the_session(shared_server, api):
    tag = "long-reply"
    run = session(shared_server, ten_args(api.url), tag, replies=[b"2" * 70000 + b"\n"])
    assert len(run.commands) == 1
    assert len(api.requests) == 1
    assert shared_server.tagged(tag)[-1] == b"session ended: a line from the AGI host is 64 KiB or longer"


def test_host_gone_before_the_result_ends_the_session(shared_server, held_api):
    tag = "host-gone"
    with connect(shared_server) as sock:
        sock.sendall(block_bytes(shared_server, ten_args(held_api.url), tag))
        held_api.wait_for_requests(1)
        # Reset, not closed: the server's next write fails.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    held_api.release()
    shared_server.wait_for(rb"\[host-gone\] session ended: writing to the AGI host failed")
    assert held_api.ids == ["7"]


@pytest.mark.slow
def test_peers_that_stop_talking_are_disconnected(shared_server, api):
    """The block must be whole within 10 s of the connect and each reply
    come within 60 s of its command; a session that keeps to that is
    served meanwhile."""
    def silent():
        with connect(shared_server) as sock:
            peer = "%s:%d" % sock.getsockname()
            return peer, read_to_end(sock)

    def half_a_block():
        with connect(shared_server) as sock:
            sock.sendall(block_bytes(shared_server, ten_args(api.url), "half-a-block")[:400])
            return read_to_end(sock)

    with ThreadPoolExecutor(3) as pool:
        silent_peer = pool.submit(silent)
        half = pool.submit(half_a_block)
        no_reply = pool.submit(session, shared_server, ten_args(api.url, msgqueueid="1"),
                               "no-reply", replies=[b""], timeout=90)
        served = session(shared_server, ten_args(api.url, msgqueueid="2"), "served")
        assert served.variables["CHANNEL_RESULT"] == "SUCCESS"
        peer, silent_read = silent_peer.result(90)
        # The host's step fails, as for a script that could not run.
        assert (silent_read, half.result(90)) == (b"failure\n", b"failure\n")
        assert len(no_reply.result(90).commands) == 1
    log = shared_server.log()
    for tag, why in ((peer, b"no complete environment block within 10 s"),
                     ("half-a-block", b"no complete environment block within 10 s"),
                     ("no-reply", b"no reply within 60 s to a command")):
        assert shared_server.tagged(tag)[-1] == b"session ended: " + why, log.decode()
    assert sorted(r.form["msgqueueid"] for r in api.requests) == ["1", "2"]
