"""The PBX writes HANGUP when the channel hangs up, at any moment, and goes
on answering: the script still submits once and still writes its result,
which the PBX accepts on a hung-up channel."""

import time

import pytest

from fastagi_support import session, ten_args
from sample_api import Reply

SLOW_REPLY = 0.5  # long enough for a HANGUP after the block to land mid-submission


@pytest.mark.parametrize("point", ["after-block", "before-reply-1", "after-reply-1",
                                   "before-reply-2", "after-reply-2"],
                         ids=["during the submission", "before the first reply",
                              "after the first reply", "before the second reply",
                              "after the last reply"])
def test_hangup_never_cuts_the_script(shared_server, api, point):
    api.reply = lambda request: time.sleep(SLOW_REPLY) or Reply(body=b"queued")
    tag = "hangup-" + point
    run = session(shared_server, ten_args(api.url), tag, hangup=point)
    assert len(api.requests) == 1
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": "queued"}
    assert [c.delivered for c in run.commands] == [True, True]
    assert shared_server.tagged(tag) == [b"queued"]


def test_hangup_while_the_block_may_go_on_still_gets_the_usual_report(shared_server, api):
    # Nine arguments: after the block's empty line the server waits to see
    # whether the ninth argument goes on, and the hang-up comes then.
    tag = "hangup-in-pause"
    run = session(shared_server, ten_args(api.url)[:9], tag, hangup="after-block")
    assert api.requests == []
    assert shared_server.tagged(tag) == []
    assert run.variables == {"CHANNEL_RESULT": "FAILURE",
                             "RESULT": "Not enough arguments provided"}
