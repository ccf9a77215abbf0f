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


EVERY_FIELD = {name: "%s one\n\n%s two" % (name, name)
               for name in ("from", "to", "body", "msgqueueid", "context", "channel", "astchan")}
# The arguments given, and the form fields that come of them.
ARRIVALS = {
    "line breaks in every argument": (EVERY_FIELD, EVERY_FIELD),
    # What the rule can't tell apart, as the README and the manual page say:
    # a body line that starts the next argument is taken for it, and the
    # real next line then reads as a line of that argument;
    "a body line like the next argument's": (
        {"body": "before\nagi_arg_6: inside"},
        {"body": "before", "msgqueueid": "inside\nagi_arg_6: 7"}),
    # an empty line in the tenth argument ends the block, and the rest
    # arrives where replies are awaited, where it is passed over.
    "an empty line in the tenth argument": ({"branch": "main\n\nrest of it"}, {"branch": "main"}),
}


@pytest.mark.parametrize("given, fields", ARRIVALS.values(), ids=ARRIVALS)
def test_what_arrives_of_arguments_with_line_breaks(shared_server, api, given, fields):
    run = session(shared_server, ten_args(api.url, **given), "arrivals")
    (request,) = api.requests
    assert {name: request.form[name] for name in fields} == fields
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": '{"status":"queued","id":1}'}
