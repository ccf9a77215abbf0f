"""What the dialplan hears for each kind of answer, with and without
--outbox: without it nothing changes (a 502 is SUCCESS with its body, an
unreachable API FAILURE, no Idempotency-Key); with it a status of the retry
set or an unreachable API is QUEUED, and any other answer SUCCESS as before."""

import os
import re

import pytest

from outbox_support import KEY, Api, Reply, listed, queued, send

BAD_GATEWAY = b"<html><head><title>502 Bad Gateway</title></head></html>"
CONNECT_FAILED = (r'Post "http://127\.0\.0\.1:\d+/plugins/tarnwick/menu/api\.php": '
                  r"Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: "
                  r"Couldn't connect to server")

CASES = {
    # options, the API's answer (None: nothing listens), what RESULT holds
    "no outbox, 502": ((), Reply(502, BAD_GATEWAY, "text/html"),
                       ("SUCCESS", BAD_GATEWAY.decode())),
    "no outbox, unreachable": ((), None, ("FAILURE", CONNECT_FAILED)),
    "200": (("--outbox",), Reply(), ("SUCCESS", '{"status":"queued","id":1}')),
    "500, outside the retry set": (("--outbox",), Reply(500, b"oops"), ("SUCCESS", "oops")),
    "429": (("--outbox",), Reply(429, b"slow down"), ("QUEUED", "the API answered HTTP 429")),
    "502": (("--outbox",), Reply(502, BAD_GATEWAY), ("QUEUED", "the API answered HTTP 502")),
    "503": (("--outbox",), Reply(503), ("QUEUED", "the API answered HTTP 503")),
    "504": (("--outbox",), Reply(504), ("QUEUED", "the API answered HTTP 504")),
    "unreachable": (("--outbox",), None, ("QUEUED", CONNECT_FAILED)),
    "reply cut short": (("--outbox",), Reply(body=b"x" * 100, cut_after=10),
                        ("QUEUED", r".*\b90 bytes remaining.*")),
    "--retry-status 500: 500": (("--outbox", "--retry-status", "500,418"), Reply(500),
                                ("QUEUED", "the API answered HTTP 500")),
    "--retry-status 500: 503": (("--outbox", "--retry-status", "500,418"),
                                Reply(503, b"busy"), ("SUCCESS", "busy")),
}


@pytest.mark.parametrize("options, reply, expected", CASES.values(), ids=CASES)
def test_what_the_dialplan_hears(start_server, tool, outbox, options, reply, expected):
    with_outbox = "--outbox" in options
    # No retry comes within the test: what is seen is the session's attempt.
    server = start_server(*options[1:], *("--retry-min", "60", "--retry-max", "60") * with_outbox,
                          outbox_options=with_outbox)
    with Api(replies=[reply] if reply else []) as api:
        if reply:
            api.start()
        variables = send(server, api.url)
        status, result = expected
        assert variables["CHANNEL_RESULT"] == status, variables
        if status == "QUEUED":
            entry, result_text = queued(variables)
            assert (entry, [e["id"] for e in listed(tool)]) == (1, [1])
        else:
            result_text = variables["RESULT"]
        assert re.fullmatch(result, result_text, re.S), result_text
        keys = [request.header("Idempotency-Key") for request in api.requests]
        assert len(keys) == (reply is not None)
        if with_outbox:
            assert all(KEY.fullmatch(key) for key in keys), keys
        else:
            assert keys == [None] * len(keys)
            assert not os.path.exists(outbox)
