"""Answering once kept, when the server or its disk fails: a message the
step heard QUEUED for is on disk, so a kill -9 right after the answer
costs it nothing; a message that can't be kept is sent at once instead,
and the step hears what it would without an outbox, never QUEUED."""

import re

import pytest

from outbox_support import Api, drained, kill_hard, outbox, session
from sample_api import closed_port
from test_disk import fill, small_disk  # noqa: F401  (a fixture)

KEPT = re.compile(r"kept as outbox entry (\d+), which the server delivers from there")
SENT_AT_ONCE = "; it was sent at once, as it could not be kept in the outbox: "
CONNECT_FAILED = r'Post "http://127\.0\.0\.1:\d+/plugins/tarnwick/menu/api\.php": .+'


def test_a_kill_9_right_after_the_answer_costs_the_message_nothing(start_server, program,
                                                                   outbox_dir):
    with Api() as api:
        server = start_server("--answer", "when-kept", "--retry-min", "1", "--retry-max", "2")
        status, result = session(server, api.url, "kept")
        assert status == "QUEUED" and KEPT.fullmatch(result), (status, result)
        kill_hard(server)
        # The API answered 503 until now. The killed server's first attempt
        # may still reach it after this, and be taken: the entry stays all
        # the same, as nothing recorded the delivery, and the restarted
        # server sends it again, under the same key.
        api.status = 200
        start_server("--answer", "when-kept")
        drained(program, outbox_dir)
    assert set(api.delivered()) == {"kept"}
    assert len({key for _, key, _ in api.requests}) == 1, api.requests


FULL = "the disk holding the outbox is full"
UNSYNCED = "the outbox store failed: disk I/O error"
CASES = {
    # the fault, whether the API answers, what the step hears
    "full disk, API up": ("full", True, ("SUCCESS", r'\{"status":"queued","id":1\}')),
    "full disk, API down": ("full", False, ("FAILURE", CONNECT_FAILED + re.escape(SENT_AT_ONCE + FULL))),
    "failing sync, API up": ("sync", True, ("SUCCESS", r'\{"status":"queued","id":1\}')),
    "failing sync, API down": ("sync", False,
                               ("FAILURE", CONNECT_FAILED + re.escape(SENT_AT_ONCE + UNSYNCED))),
}


@pytest.mark.directory
@pytest.mark.parametrize("fault, api_up, expected", CASES.values(), ids=CASES)
def test_a_message_that_cant_be_kept_is_sent_at_once(request, start_server, program, outbox_dir,
                                                     sync_fault, fault, api_up, expected):
    env = None
    if fault == "full":
        request.getfixturevalue("small_disk")
    else:
        env = sync_fault.env
    with Api() as api:
        api.status = 200
        server = start_server("--answer", "when-kept", env=env)
        filler = None
        if fault == "full":
            filler = fill(outbox_dir)
        else:
            sync_fault.set("fail")
        url = api.url if api_up else "http://127.0.0.1:%d" % closed_port()
        status, result = session(server, url, "unkept")
        assert (status, re.fullmatch(expected[1], result or "") is not None) == \
            (expected[0], True), (status, result)
        assert api.delivered() == (["unkept"] if api_up else [])
        server.wait_for(rb"ERROR: the message could not be kept in the outbox, so it is sent at "
                        rb"once: ")
        if filler:
            filler.unlink()
        sync_fault.clear()
        assert outbox(program, outbox_dir) == []
