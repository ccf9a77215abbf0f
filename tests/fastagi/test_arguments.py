"""Arguments arrive whole over FastAGI, line breaks and empty lines
included, however the network groups the bytes. The host writes each value
raw, so the server tells an argument's own lines from the next argument by
the `agi_arg_<N+1>: ` prefix, and an empty line before the tenth argument
from the block's end by whether anything follows."""

import pytest

from fastagi_support import SUCCESS, session, ten_args

BODIES = {
    "line breaks": "line one\nline two",
    "an empty line, as seen on the wire": "line one\nline two\n\nafter a blank line",
    "several empty lines": "a\n\n\n\nb",
    "ends in empty lines": "done\n\n",
    "empty lines only": "\n\n\n",
    "starts with an empty line": "\n\nafter",
    "CRLF line ends": "one\r\n\r\ntwo\r\n",
    "lines like environment lines": "note:\nagi_x: y\nagi_arg_5: again\nagi_arg_7: later",
}


def lines_apart(data):
    return data.splitlines(keepends=True)


def three_bytes(data):
    return [data[i:i + 3] for i in range(0, len(data), 3)]


# How the network delivers each of the host's writes: as it was written;
# each line of it a fifth of a second apart (an empty line at the end of
# a segment, and nothing yet behind it); in three-byte pieces.
NETWORKS = {
    "as written": {},
    "line by line, paused": {"pieces": lines_apart, "piece_pause": 0.2},
    "three bytes at a time": {"pieces": three_bytes},
}


@pytest.mark.parametrize("network", NETWORKS.values(), ids=NETWORKS)
@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES)
def test_body_arrives_byte_for_byte(shared_server, api, body, network):
    run = session(shared_server, ten_args(api.url, body=body), "body", **network)
    (request,) = api.requests
    assert request.form["body"] == body
    assert (request.form["msgqueueid"], request.form["branch"]) == ("7", "main")
    assert run.command_lines[0] == SUCCESS


def test_every_argument_keeps_its_line_breaks(shared_server, api):
    fields = ("from", "to", "body", "msgqueueid", "context", "channel", "astchan")
    values = {name: "%s one\n\n%s two" % (name, name) for name in fields}
    run = session(shared_server, ten_args(api.url, **values), "every-argument")
    (request,) = api.requests
    assert {name: request.form[name] for name in fields} == values
    assert run.command_lines[0] == SUCCESS


# What the rule can't tell apart, as the README and the manual page say.

def test_body_line_that_starts_the_next_argument_is_taken_for_it(shared_server, api):
    run = session(shared_server, ten_args(api.url, body="before\nagi_arg_6: inside"),
                  "next-argument-look-alike")
    (request,) = api.requests
    assert request.form["body"] == "before"
    # The real sixth line then reads as a line of the sixth argument.
    assert request.form["msgqueueid"] == "inside\nagi_arg_6: 7"
    assert run.command_lines[0] == SUCCESS


def test_empty_line_in_the_tenth_argument_ends_the_block(shared_server, api):
    run = session(shared_server, ten_args(api.url, branch="main\n\nrest of it"),
                  "tenth-argument")
    (request,) = api.requests
    assert request.form["branch"] == "main"
    # The rest arrives where replies are awaited, and is passed over.
    assert len(run.commands) == 2
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert shared_server.tagged("tenth-argument") == [b'{"status":"queued","id":1}']
