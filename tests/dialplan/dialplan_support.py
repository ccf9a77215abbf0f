"""Helpers for the dialplan model's tests: the example's files, the values
a test message carries, and what the program must receive."""

import os

from dialplan_model import Channel, Message, raw

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "extensions.conf")
OLD_EXAMPLE = os.path.join(HERE, "fixtures", "old_extensions.conf")
PROBE_EXAMPLE = os.path.join(HERE, "fixtures", "probe_extensions.conf")

TOKEN = "tok-3f9a2c1e"
TOKEN_FILE = "/etc/asterisk/hollowmere_agi-token"
URL = "https://crm.example.com"
FROM = "sip:alice@pbx.example.test"
TO = "pjsip:1001@pbx.example.test"
CALL_ID = "5b1c7e2a-8d3f@198.51.100.7"
# The AGI() target of each ten-argument form of the example: (context, target).
FORMS = [("messages-agi", "hollowmere_agi"),
         ("messages-fastagi-args", "agi://127.0.0.1/hollowmere")]
TOO_LONG = "not delivered: too long for an AGI argument"
UTF8_WARNING = "had invalid UTF-8 sequences which were replaced"
PROFILE_URL = "agi://127.0.0.1/crm"
HANDED_OVER = '{"status":"queued"}'


def escaped(value):
    """A value as it must reach AGI() to arrive whole: each of \\ " , ( ) [ ]
    preceded by a backslash, the only form that a real Asterisk was seen to
    hand over unchanged."""
    out = []
    for c in value:
        if c in '\\",()[]':
            out.append("\\")
        out.append(c)
    return "".join(out)


def message(body="Hello", sender=FROM, to=TO, call_id=CALL_ID, content_length=None):
    """A message as PJSIP hands it to the dialplan; MESSAGE_DATA(Content-Length)
    only when `content_length` is given."""
    data = {"Call-ID": call_id} if call_id is not None else {}
    if content_length is not None:
        data["Content-Length"] = content_length
    return Message(sender, to, body, data)


def multibyte(size, character, lead=""):
    """`lead`, then `character` repeated: whole characters, at most `size` bytes."""
    return (lead + character * size).encode("utf-8")[:size].decode("utf-8", "ignore")


def profile_server(call):
    """A stand-in for the FastAGI server running a profile: it reads the
    message from the channel itself, so it takes no argument."""
    if call.target != PROFILE_URL or call.args:
        return {"AGISTATUS": "SUCCESS", "CHANNEL_RESULT": "FAILURE",
                "RESULT": "not a profile session"}
    return {"AGISTATUS": "SUCCESS", "CHANNEL_RESULT": "SUCCESS", "RESULT": HANDED_OVER}


def send(dialplan, msg, context="messages", token_file=TOKEN + "\n", channel=None,
         exten="1001", **kwargs):
    """Run one message for `exten` through `context` on a (new) message channel."""
    if channel is None:
        files = {} if token_file is None else {TOKEN_FILE: token_file}
        channel = Channel(dialplan, files=files, **kwargs)
    return channel.receive(msg, context=context, exten=exten)


def expected_args(msg, context="messages", token=TOKEN):
    """The ten values the program must receive for `msg`, in model strings."""
    return [raw(v) for v in (token, URL, msg.sender, msg.to, msg.body, msg.data.get("Call-ID"),
                             context, "pjsip", "Message/ast_msg_queue", "main")]


def delivered_whole_or_refused(run, expected):
    """The message arrived byte for byte, or was refused with its warning
    and never handed over. Returns True when it was delivered."""
    refusals = [line for line in run.lines("WARNING") if TOO_LONG in line.text]
    if run.agi_calls:
        assert len(run.agi_calls) == 1
        args = run.agi_calls[0].args
        assert len(args) == len(expected)
        for number, (got, want) in enumerate(zip(args, expected), 1):
            assert got == want, (f"argument {number}: {len(got)} bytes arrived, "
                                 f"{len(want)} sent, first difference at byte "
                                 f"{_first_difference(got, want)}")
        assert not refusals
        return True
    assert len(refusals) == 1, "refused without its warning"
    return False


def _first_difference(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
