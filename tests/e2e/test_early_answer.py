"""An HTTP/2 answer that comes before the whole request body stands.

The web application took the message, so the channel must say so, however
much of the form had yet to be sent; and the next message must get through
as well, on that connection or a new one.
"""

import os

import pytest

from early_answer_api import EarlyAnswerApi
from helpers import API_PATH, ten_args

ANSWER = b'{"status":"queued","id":7}'
# Which libcurl the programs link, as CMake configured them; run by hand
# against build/, they are the default build's, with the lean libcurl.
LEAN_CURL = os.environ.get("HOLLOWMERE_LEAN_CURL", "1") == "1"


@pytest.mark.xfail(not LEAN_CURL, strict=True,
                   reason="Debian's shared libcurl fails the transfer with 'Stream error in "
                          "the HTTP/2 framing layer' while it still has body to send")
def test_answer_before_the_whole_body_is_kept(agi, pki):
    with EarlyAnswerApi(pki.server_cert, pki.server_key, ANSWER) as api:
        # Each value stays below the environment block's 64 KiB line limit;
        # together they make a form well past HTTP/2's initial flow-control
        # window of 65,535 bytes.
        args = ten_args(api.url, body="m" * 50_000, astchan="a" * 50_000)
        for _ in range(2):  # over FastAGI the second runs on the same server
            run = agi(args, env={"SSL_CERT_FILE": pki.ca})
            assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": ANSWER.decode()}
    assert [dict(headers)[":path"] for headers in api.requests] == [API_PATH] * 2
