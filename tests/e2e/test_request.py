"""What reaches the message API: the form, the URL, the header fields."""

import re

import pytest

from helpers import API_PATH, TOKEN, ten_args
from sample_api import closed_port

RECIPIENTS = [
    ("sip:1001@host:5060", "1001"),
    ("sip:1001", "1001"),
    ("tel:+123", "+123"),
    ("1001@host", "1001@host"),
    ("1001", "1001"),
    ("sip:", ""),
    ("sip:@host", ""),
    ("sip:a:b@host", "a:b"),
    ("1001@host:5060", "5060"),
]


@pytest.mark.parametrize("to, sent", RECIPIENTS)
def test_recipient_is_reduced_to_its_user_part(agi, api, to, sent):
    run = agi(ten_args(api.url, to=to))
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    (request,) = api.requests
    assert [value for name, value in request.form_pairs if name == "to"] == [sent]


def test_worked_example_is_sent_byte_for_byte(agi, api):
    args = ["tok", api.url, "100", "200", "Hi there!", "7", "sms", "pjsip",
            "PJSIP/100-00000001", "main"]
    agi(args)
    (request,) = api.requests
    assert request.body == (b"action=send&astchan=PJSIP%2F100-00000001&body=Hi+there%21"
                            b"&branch=main&channel=pjsip&context=sms&from=100&msgqueueid=7&to=200")


def test_empty_values_still_name_every_field(agi, api):
    agi(["tok", api.url] + [""] * 8)
    (request,) = api.requests
    assert request.body == (b"action=send&astchan=&body=&branch=&channel=&context=&from="
                            b"&msgqueueid=&to=")


@pytest.mark.parametrize("value, sent", [
    (b"&", b"%26"), (b"=", b"%3D"), (b"+", b"%2B"), (b"@", b"%40"), (b":", b"%3A"),
    (b"/", b"%2F"), (b" ", b"+"), (b"%", b"%25"), (b"*", b"%2A"), (b"\n", b"%0A"),
    (b"-_.~", b"-_.~"), (b"AZaz09", b"AZaz09"), ("é".encode(), b"%C3%A9"), (b"\xff", b"%FF"),
])
def test_value_bytes_are_percent_encoded(agi, api, value, sent):
    agi(ten_args(api.url, body=b"a" + value + b"b"))
    (request,) = api.requests
    assert b"&body=a" + sent + b"b&branch=" in request.body


@pytest.mark.parametrize("size", [10, 50_000], ids=["small form", "100 KB form"])
def test_request_line_and_header_fields(agi, api, size):
    # Two large values, each still short enough for an environment line.
    run = agi(ten_args(api.url, body="m" * size, astchan="a" * size))
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    (request,) = api.requests
    assert (request.method, request.target, request.version) == ("POST", API_PATH, "HTTP/1.1")
    assert request.header_all("Host") == ["127.0.0.1:%d" % api.port]
    assert request.header_all("Authorization") == ["Bearer " + TOKEN]
    assert request.header_all("Content-Type") == ["application/x-www-form-urlencoded"]
    assert request.header_all("Content-Length") == [str(len(request.body))]
    assert request.header_all("Accept-Encoding") == ["gzip"]
    assert request.header_all("Transfer-Encoding") == []
    # A large form goes out at once, never held back for a 100-continue.
    assert request.header_all("Expect") == []
    assert (request.form["body"], request.form["astchan"]) == ("m" * size, "a" * size)
    # No product token of the program's own: none at all, or the client library's.
    agents = request.header_all("User-Agent")
    assert agents == [] or (len(agents) == 1 and re.match(r"(lib)?curl/", agents[0]))
    assert TOKEN.encode() not in run.stderr


@pytest.mark.parametrize("base, target", [
    ("http://127.0.0.1:{port}/", "//plugins/tarnwick/menu/api.php"),
    ("http://127.0.0.1:{port}/app/v2", "/app/v2/plugins/tarnwick/menu/api.php"),
    ("http://127.0.0.1:{port}/app?x=1", "/app?x=1/plugins/tarnwick/menu/api.php"),
    ("http://127.0.0.1:{port}/app#frag", "/app"),
    ("http://localhost:{port}", "/plugins/tarnwick/menu/api.php"),
], ids=["trailing slash", "path prefix", "query", "fragment", "host name"])
def test_api_path_is_appended_as_plain_text(agi, api, base, target):
    run = agi(ten_args(base.format(port=api.port)))
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    (request,) = api.requests
    assert request.target == target


def test_user_information_does_not_replace_the_bearer_token(agi, api):
    run = agi(ten_args("http://user:s3cr3t-pw@127.0.0.1:%d" % api.port))
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    (request,) = api.requests
    assert request.header_all("Authorization") == ["Bearer " + TOKEN]


def test_token_with_a_tab_is_sent(agi, api):
    agi(ten_args(api.url, apipass="tok\twith-tab"))
    (request,) = api.requests
    assert request.header_all("Authorization") == ["Bearer tok\twith-tab"]


def test_proxy_variables_do_not_divert_a_loopback_request(agi, api):
    dead = "http://127.0.0.1:%d" % closed_port()
    env = {name: dead for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                   "ALL_PROXY", "all_proxy")}
    run = agi(ten_args(api.url), env=env)
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    (request,) = api.requests
    assert request.target == API_PATH
