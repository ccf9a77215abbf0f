"""Input built to hurt: an endless environment line, bytes that are not
UTF-8, NUL bytes, huge arguments and bodies, and reply bodies shaped to
smuggle a second AGI command past the host's line buffer.  None may crash
the program, hang it, or make the host run anything but the two commands."""

import os
import re
import shlex
import urllib.parse

import pytest

from agi_host import environment_block, run_agi
from fault_support import (API_PATH, DATED, ScriptedServer, check_agi_contract, response,
                           with_password)
from netbed_support import ARGS, FORM, HOSTS

BASE = "http://api.example.test:8080"
API_ADDRESS = HOSTS["api.example.test"]
MB = 1 << 20
LARGEST_ARGUMENT = 131071  # the kernel refuses any longer argv string (E2BIG)

# Every White_Space character as UTF-8, as the program trims them.
WHITE_SPACE = [c.encode() for c in "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003"
               "\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"]


def channel_value(body):
    """What RESULT must hold once the host has read the command for `body`:
    trimmed (stopping at bytes that are not UTF-8), line breaks turned into
    spaces, and, since the host reads a C string, nothing from a NUL on."""
    trimmed = True
    while trimmed:
        trimmed = False
        for space in WHITE_SPACE:
            if body.startswith(space):
                body, trimmed = body[len(space):], True
            if body.endswith(space):
                body, trimmed = body[:-len(space)], True
    return body.replace(b"\r", b" ").replace(b"\n", b" ").split(b"\0", 1)[0]


# --- The environment block ---------------------------------------------------

# block (bytes, or a function of the program and its arguments); whether the
# host closes the program's input once the block is written
REFUSED_BLOCKS = {
    "10 MB without a line feed, input left open": (b"agi_request: x" * (10 * MB // 14), None),
    "10 MB without a line feed, then end of input": (b"x" * (10 * MB), 0),
    "10 MB line ending in a line feed": (b"agi_long: " + b"y" * (10 * MB) + b"\n\n", None),
    # The host repeats every argument as an agi_arg line, so an argument of
    # 64 KiB or more makes a line the program must refuse.
    "host repeats a 128 KiB argument": (environment_block, None),
    # The host writes about 20 names and its arguments; each name costs far
    # more than its line, so a block may have 256 of them, and 1 MiB.
    "257 names": (b"".join(b"agi_x%d:\n" % i for i in range(257)) + b"\n", None),
    "10 MB in short lines": (b"".join(b"agi_x: %s\n" % (b"v" * 90)
                                      for i in range(10 * MB // 100)) + b"\n", None),
}


@pytest.mark.parametrize("block, close_after", REFUSED_BLOCKS.values(), ids=REFUSED_BLOCKS)
def test_environment_block_refused_silently(agi, hosts, program, block, close_after):
    args = ["tok", BASE, *ARGS]
    args[4] = "b" * LARGEST_ARGUMENT
    if callable(block):
        block = block(program, args)
    run = agi(BASE, args=args, environment=block, close_stdin_after=close_after, check=False)
    assert (run.returncode, run.commands, run.stderr) == (1, [], b"")
    assert hosts.api.requests == []


ACCEPTED_BLOCKS = {
    "NUL bytes": b"agi_request: a\0b\n\0\0\0\n\0agi_channel\0: \0\0\nagi_x:\0\n\n",
    "bytes that are not UTF-8": b"agi_request: \xff\xfe\n\xc3: \xe2\x80\n\xc2\xa0\xff: \xff\xc2\n\n",
    "lone carriage returns": b"agi_request: a\rb\n\r\r: \r\r\n\rx\r:\r\n\r\n",
    "nearly 1 MiB of 256 names and repeats": b"".join(b"agi_x%d: %s\n" % (i % 256, b"v" * 90)
                                                      for i in range(10000)) + b"\n",
}


@pytest.mark.parametrize("block", ACCEPTED_BLOCKS.values(), ids=ACCEPTED_BLOCKS)
def test_hostile_environment_block_changes_nothing(agi, hosts, block):
    hosts.api.reply(BASE + API_PATH, body="queued")
    run = agi(with_password(BASE), environment=block)
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": "queued"}
    (request,) = hosts.api.requests
    assert request.body == FORM


# --- Arguments -----------------------------------------------------------------

def encoded_form(values):
    """The form the program must send for the eight pass-through values."""
    fields = dict(zip(["from", "to", "body", "msgqueueid", "context", "channel", "astchan",
                       "branch"], values))
    to = fields["to"]
    if b":" in to:
        fields["to"] = to.split(b":", 1)[1].split(b"@", 1)[0]
    fields["action"] = b"send"
    return b"&".join(name.encode() + b"=" + urllib.parse.quote_plus(fields[name], safe="")
                     .encode() for name in sorted(fields))


def test_arguments_that_are_not_utf8_are_sent_as_they_are(agi, hosts):
    token = b"tok-\xff\xfe-\xc3"
    values = [b"\xff", b"sip:\xc3\x28@host", b"body \xe2\x82 \xf0\x9d\x84", b"\x80",
              b"\xc0\xaf", b"\xed\xa0\x80", b"\xf8\x88\x80\x80\x80", b"\xfe\xff"]
    hosts.api.reply(BASE + API_PATH, body="queued")
    run = agi(BASE, args=[token, BASE.encode(), *values])
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": "queued"}
    (request,) = hosts.api.requests
    assert request.body == encoded_form(values)
    assert [v.encode("latin-1") for v in request.header_all("Authorization")] == \
        [b"Bearer " + token]
    assert token not in run.stderr


def test_url_that_is_not_utf8_is_refused_with_its_bytes_escaped(agi, hosts):
    run = agi(BASE, args=[b"tok", BASE.encode() + b"/\xff\xc3", *ARGS])
    result = run.raw_variables[b"RESULT"]
    assert run.raw_variables[b"CHANNEL_RESULT"] == b"FAILURE"
    assert result.startswith(b'parse "' + BASE.encode() + b'/\\xff\\xc3' + API_PATH.encode()
                             + b'": '), result
    result.decode("ascii")
    assert re.fullmatch(DATED + rb"Error on response\.\n\[ERROR\] - " + re.escape(result) + b"\n",
                        run.stderr)
    assert hosts.api.requests == []


def test_largest_arguments_are_sent_whole(agi, program):
    # Every argument as long as the kernel lets one be, each of its own
    # letter; the block leaves out the agi_arg lines that the host would
    # otherwise repeat them in.
    size = LARGEST_ARGUMENT
    token = b"T" * size
    path = b"/" + b"p" * (size - 40)
    values = [bytes([ord("a") + i]) * size for i in range(8)]
    with ScriptedServer([response(200, b"queued")], host=API_ADDRESS) as server:
        base = server.url("api.example.test").encode() + path
        run = agi(None, args=[token, base, *values], environment=environment_block(program, []))
        (raw,) = server.received
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": "queued"}
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"POST " + path + API_PATH.encode() + b" HTTP/1.1"
    assert lines.count(b"Authorization: Bearer " + token) == 1
    assert body == encoded_form(values)
    assert token not in run.stderr


# --- Reply bodies ----------------------------------------------------------------

INJECT = b"SET VARIABLE INJECTED yes"
# The quoted RESULT line has room for 8,191 - 21 - 2 bytes of escaped value,
# the unquoted one for 8,191 - 20 - 1: these place the cut on either side of
# an escape pair or inside a multi-byte character.
QUOTED_ROOM, UNQUOTED_ROOM = 8168, 8170
HOSTILE_BODIES = {
    "8,191 bytes then a second command": b"A" * 8191 + b"\n" + INJECT + b"\n",
    "8,190 bytes, a line feed, a second command": b"A" * 8190 + b"\n" + INJECT,
    **{f"backslashes from byte {k}": b"A" * k + b"\\" * 20 + b'" ' + INJECT
       for k in range(QUOTED_ROOM - 6, QUOTED_ROOM + 1)},
    **{f"quotes from byte {k}": b"A" * k + b'"' * 20 + b" " + INJECT
       for k in range(QUOTED_ROOM - 6, QUOTED_ROOM + 1)},
    **{f"4-byte characters from byte {k}, quoted": b" " + b"A" * k + "\U0001d11e".encode() * 8
       + b" " + INJECT for k in range(QUOTED_ROOM - 4, QUOTED_ROOM + 1)},
    **{f"4-byte characters from byte {k}, unquoted": b"A" * k + "\U0001d11e".encode() * 8
       + INJECT.replace(b" ", b"_") for k in range(UNQUOTED_ROOM - 4, UNQUOTED_ROOM + 1)},
    "truncated characters at the cut": b"A" * (QUOTED_ROOM - 3) + b"\xf0\x9d\x84 " * 9 + INJECT,
    "carriage returns at the cut": b"A" * (QUOTED_ROOM - 2) + b"\r" * 20 + INJECT,
    "a lone carriage return": b"ok\r" + INJECT,
    "a lone carriage return, no space": b"ok\r" + INJECT.replace(b" ", b"_"),
    "carriage return alone": b"\r",
    "one double quote": b'"',
    "one backslash": b"\\",
    "ends in a backslash": b"ok\\",
    "escaped quote, then a command": b'\\" ' + INJECT + b' "',
    "quote, line feed, command": b'"\n' + INJECT + b'\n"',
    "NUL in the middle": b"ab\0cd",
    "NUL, then a command": b"ok\0\n" + INJECT,
    "NUL first": b"\0queued",
    "NUL first, then a command": b"\0" + INJECT,
    "NUL past the cut": b"A" * 9000 + b"\0",
    "not UTF-8": b"\xff\xfe\xc3(",
    "truncated character last": b"ok \xe2\x80",
    "no-break space around bytes that are not UTF-8": b"\xc2\xa0\xff\xc2\xa0",
}


@pytest.mark.parametrize("body", HOSTILE_BODIES.values(), ids=HOSTILE_BODIES)
def test_reply_body_never_breaks_the_agi_link(agi, hosts, body):
    hosts.api.reply(BASE + API_PATH, body=body)
    run = agi(with_password(BASE))  # exactly two commands of four words each
    assert run.raw_variables[b"CHANNEL_RESULT"] == b"SUCCESS"
    stored = run.raw_variables[b"RESULT"]
    whole = channel_value(body)
    assert whole.startswith(stored), (stored[-40:], whole[len(stored) - 40:len(stored) + 40])
    if len(run.commands[1].raw) < 8191 - 4:  # nothing was cut
        assert stored == whole
    # The log keeps the body exactly as it came.
    assert re.fullmatch(DATED + re.escape(body) + rb"\n", run.stderr), run.stderr[-100:]


def test_100_mb_body(agi, program, tmp_path):
    # About 1 MiB: every byte value but NUL (the table above has those), line
    # breaks, quotes and backslashes included.
    block = bytes(range(1, 256)) * 4112
    count = 100

    def send_body(conn):
        for _ in range(count):
            conn.sendall(block)

    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        len(block) * count)
    # Standard error goes to a file, never through this process's memory.
    log = tmp_path / "stderr"
    wrapper = tmp_path / "hollowmere_agi"
    wrapper.write_text("#!/bin/sh\nexec %s \"$@\" 2>%s\n" % (shlex.quote(program),
                                                              shlex.quote(str(log))))
    wrapper.chmod(0o755)
    with ScriptedServer([head, send_body], host=API_ADDRESS) as server:
        run = run_agi(str(wrapper), ["tok", server.url("api.example.test"), *ARGS],
                      env={"PATH": "/usr/bin:/bin", "TZ": "UTC"}, timeout=90)
    check_agi_contract(run)
    assert run.raw_variables[b"CHANNEL_RESULT"] == b"SUCCESS"
    assert 8191 - 4 <= len(run.commands[1].raw) <= 8191
    assert channel_value(block).startswith(run.raw_variables[b"RESULT"])
    # The log keeps what was kept, as it came, and says how the body was cut.
    logged = log.read_bytes()
    assert re.fullmatch(DATED + re.escape(block[:16384]) + rb"\n" + DATED +
                        rb"The reply body was cut: the first 16384 bytes kept; reading stopped "
                        rb"after \d+ bytes had arrived of %d announced\n" % (len(block) * count), logged), \
        logged[16300:]
