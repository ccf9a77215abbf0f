"""A reply body far larger than RESULT can carry, sent as it is, inflated
from a small gzip body, or announced with a length no memory holds: the
program keeps the first 16 KiB, stops reading there, and says in the log
that the body was cut. Neither its memory nor its log grows with the body."""

import re
import zlib

import pytest

from fault_support import DATED, ScriptedServer

KEPT = 16 * 1024
MIB = 1 << 20
HUGE = 128 * MIB  # what each reply would cost, unbounded
PIECE = b"0123456789abcdef" * 4096  # 64 KiB


def endless(conn):
    """The body's bytes until the program stops reading, HUGE at most."""
    for _ in range(HUGE // len(PIECE)):
        conn.sendall(PIECE)


def gzip(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return packer.compress(data) + packer.flush()


# (what the server sends after the request, the first bytes of the body)
REPLIES = {
    "plain": ([b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % HUGE, endless], PIECE),
    "chunked": ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                 b"%x\r\n" % HUGE, endless], PIECE),
    "gzip bomb": ([b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzip(b"x" * HUGE)],
                  b"x" * KEPT),
    # No buffer is ever made the announced size: 91 TB.
    "length beyond memory": ([b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n" +
                              PIECE], PIECE),
}


@pytest.mark.parametrize("script, start", REPLIES.values(), ids=REPLIES)
def test_huge_reply_body_is_cut(agi, script, start):
    with ScriptedServer(script) as server:
        run = agi(server.url())
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    result = run.raw_variables[b"RESULT"]
    assert len(result) > 8000 and start.startswith(result.strip(b'"')), result[:80]
    # The log holds the body kept, then how it was cut.
    assert len(run.stderr) < 2 * KEPT, len(run.stderr)
    assert re.search(DATED + rb"The reply body was cut: the first 16384 (decoded )?bytes kept; "
                     rb"reading stopped after \d+ bytes had arrived", run.stderr), run.stderr[-300:]
