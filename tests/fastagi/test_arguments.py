"""Arguments arrive whole over FastAGI, line breaks and empty lines
included, however the network groups the bytes. The host writes each value
raw, so the server tells an argument's own lines from the next argument by
the `agi_arg_<N+1>: ` prefix, and an empty line before the tenth argument
from the block's end by whether anything follows."""

import pytest

from fastagi_support import SUCCESS_LINE, session, ten_args

BODIES = {
    "line breaks": "line one\nline two",
    "an empty line, as seen on the wire": "line one\nline two\n\nafter a blank line",
    "several empty lines": "a\n\n\n\nb",
    "ends in empty lines": "done\n\n",
    "empty lines only": "\n\n\n",
    "starts with an empty line": "\n\nafter",
    "CRLF line ends": "one\r\n\r\ntwo\r\n",
    "lines like environment lines": "note:\nagi_x: y\nagi_arg_7: a later one\nagi_arg_: none",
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
    assert run.command_lines[0] == SUCCESS_LINE


def test_every_argument_keeps_its_line_breaks(shared_server, api):
    fields = {name: "%s one\n\n%s two" % (name, name)
              for name in ("from", "to", "body", "msgqueueid", "context", "channel", "astchan")}
    run = session(shared_server, ten_args(api.url, **fields), "every-argument")
    (request,) = api.requests
    assert {name: request.form[name] for name in fields} == fields
    assert run.command_lines[0] == SUCCESS_LINE


# What the rule can't tell apart, as the README and the manual page say: a
# body line that starts the next argument is taken for it, and an empty
# line in the tenth argument ends the block. A body can plant such lines to
# set the fields after it, so whatever gives that away refuses the message:
# the real line of an argument arriving inside one, or lines of the block
# arriving with its end.
REFUSED = {
    "a body line like the next argument's": (
        {"body": "before\nagi_arg_6: inside"},
        "a line inside argument 6 looks like the start of argument 6"),
    "a body line like its own argument's": (
        {"body": "before\nagi_arg_5: again"},
        "a line inside argument 5 looks like the start of argument 5"),
    "an empty line in the tenth argument": (
        {"branch": "main\n\nrest of it"}, "lines of the environment block came after its end"),
}


@pytest.mark.parametrize("given, why", REFUSED.values(), ids=REFUSED)
def test_arguments_that_cannot_be_told_apart_are_not_sent(shared_server, api, given, why):
    run = session(shared_server, ten_args(api.url, **given), "told-apart")
    assert api.requests == []
    assert run.variables == {"CHANNEL_RESULT": "FAILURE",
                             "RESULT": "the arguments could not be told apart: " + why}


def test_rest_of_the_tenth_argument_arriving_late_is_logged(shared_server, api):
    # The block has been read and the message sent when the rest arrives.
    tag = "tenth-argument-late"
    run = session(shared_server, ten_args(api.url, branch="main\n\nrest of it"), tag,
                  **NETWORKS["line by line, paused"])
    (request,) = api.requests
    assert request.form["branch"] == "main"
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert shared_server.tagged(tag)[-1] == (
        b"session ended: lines of the environment block came after its end: the message may "
        b"have gone out with arguments read wrongly")
