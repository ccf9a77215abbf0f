"""The AGI side of a run: arguments, the environment block, replies, signals."""

import signal

import pytest

from agi_host import REPLY_SET_VARIABLE_USAGE, environment_block
from helpers import API_PATH, SUCCESS_LINE, ten_args
from sample_api import Reply

@pytest.mark.parametrize("count", range(10))
def test_fewer_than_ten_arguments_are_refused_without_a_request(agi, transport, api, count):
    # The delay before each reply gives a program that writes its second
    # command early the time to show it in `pending`.
    run = agi(ten_args(api.url)[:count], reply_delay=0.1)
    # Over FastAGI a session without arguments asks for a profile, and a
    # server without a configuration has none.
    why = ("Not enough arguments provided" if count or transport == "pipe" else
           'no profile "hollowmere" in the server\'s configuration, and no arguments')
    assert run.command_lines == [b"SET VARIABLE CHANNEL_RESULT FAILURE\n",
                                 b'SET VARIABLE RESULT "%s"\n' % why.replace('"', '\\"').encode()]
    assert [c.pending for c in run.commands] == [b"", b""]
    assert run.variables == {"CHANNEL_RESULT": "FAILURE", "RESULT": why}
    assert run.agi_status == "SUCCESS"
    assert api.requests == []


def test_arguments_past_the_tenth_are_ignored(agi, api):
    args = ten_args(api.url, branch="tenth") + ["eleventh", "twelfth"]
    run = agi(args)
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    (request,) = api.requests
    assert request.body == (b"action=send&astchan=PJSIP%2F100-00000001&body=hello&branch=tenth"
                            b"&channel=pjsip&context=sms&from=100&msgqueueid=7&to=1001")


LONG_LINE = b"agi_long: " + b"x" * (65535 - len(b"agi_long: "))  # 65,535 bytes


def crlf_block(args):
    return environment_block("hollowmere_agi", args).replace(b"\n", b"\r\n")


# (environment bytes, or a function of the arguments; close stdin after N replies)
ACCEPTED_BLOCKS = {
    "empty line alone": (b"\n", None),
    "lines ending in CRLF": (crlf_block, None),
    "input ends before any empty line": (b"agi_request: hollowmere_agi\nagi_channel: PJSIP/1", 0),
    "65,535-byte line": (b"agi_request: hollowmere_agi\n" + LONG_LINE + b"\n\n", None),
    "65,535-byte line at end of input": (LONG_LINE, 0),
    "65,534 bytes and a carriage return": (LONG_LINE[:-1] + b"\r\n\n", None),
}


# Over a pipe the block holds no arguments and may end with the input; over
# FastAGI its rules differ (tests/fastagi has them).
@pytest.mark.pipe_only
@pytest.mark.parametrize("block, close_after", ACCEPTED_BLOCKS.values(), ids=ACCEPTED_BLOCKS)
def test_environment_block_accepted(agi, api, block, close_after):
    args = ten_args(api.url)
    run = agi(args, environment=block(args) if callable(block) else block,
              close_stdin_after=close_after)
    assert run.returncode == 0
    assert len(api.requests) == 1
    assert run.command_lines[0] == SUCCESS_LINE
    assert len(run.commands) == 2


REFUSED_BLOCKS = {
    "70,000-byte line": (b"agi_request: hollowmere_agi\nagi_long: " + b"x" * 69990 + b"\n\n", None),
    "65,536-byte line": (LONG_LINE + b"x\n\n", None),
    "65,536-byte line at end of input": (LONG_LINE + b"x", 0),
    "65,535 bytes and a carriage return": (LONG_LINE + b"\r\n\n", None),
}


@pytest.mark.pipe_only  # exit status 1; a FastAGI session writes a failure line instead
@pytest.mark.parametrize("block, close_after", REFUSED_BLOCKS.values(), ids=REFUSED_BLOCKS)
def test_environment_line_of_64_kib_or_more_ends_the_run_silently(agi, api, block, close_after):
    run = agi(ten_args(api.url), environment=block, close_stdin_after=close_after)
    assert run.returncode == 1
    assert run.commands == []
    assert run.stderr == b""
    assert api.requests == []


# Over FastAGI only lines that start with a three-digit code are replies,
# a line of 64 KiB or more ends the session, and the host never closes its
# side: those shapes are pipe-only, and tests/fastagi has their counterparts.
PIPE_ONLY = pytest.mark.pipe_only
REPLY_SHAPES = {
    "single word": pytest.param([b"ok\n", b"ok\n"], {}, marks=PIPE_ONLY),
    "bare code": ([b"200\n", b"200\n"], {}),
    "error statuses": ([b"510 Invalid or unknown command\n",
                        b"511 Command Not Permitted on a dead channel or intercept routine\n"], {}),
    "CRLF": ([b"200 result=1\r\n", b"200 result=1\r\n"], {}),
    "three-line usage reply": ([REPLY_SET_VARIABLE_USAGE, REPLY_SET_VARIABLE_USAGE], {}),
    "over-long reply line": pytest.param([b"2" * 70000 + b"\n", None], {}, marks=PIPE_ONLY),
    "no reply at all, input closed": pytest.param(None, {"close_stdin_after": 0},
                                                  marks=PIPE_ONLY),
    "input closed after the first reply": pytest.param(None, {"close_stdin_after": 1},
                                                       marks=PIPE_ONLY),
}


@pytest.mark.parametrize("replies, options", REPLY_SHAPES.values(), ids=REPLY_SHAPES)
def test_reply_lines_do_not_change_the_flow(agi, api, replies, options):
    api.reply = Reply(body=b"delivered")
    run = agi(ten_args(api.url), replies=replies, **options)
    assert run.command_lines == [SUCCESS_LINE, b"SET VARIABLE RESULT delivered\n"]
    assert run.agi_status == "SUCCESS"
    assert len(api.requests) == 1
    assert api.requests[0].path == API_PATH


@pytest.mark.pipe_only  # the signal a process gets; a server ignores it
@pytest.mark.parametrize("sigpipe_ignored", [False, True], ids=["SIGPIPE default", "SIGPIPE ignored"])
@pytest.mark.parametrize("count, gone_after", [(0, 0), (10, 0), (10, 1)],
                         ids=["too few arguments", "before the first command",
                              "after the first reply"])
def test_output_reader_gone_ends_the_run_by_sigpipe(agi, api, sigpipe_ignored, count, gone_after):
    run = agi(ten_args(api.url)[:count], stdout_reader_gone_after=gone_after,
              sigpipe_ignored=sigpipe_ignored)
    assert run.returncode == -signal.SIGPIPE
