"""What the channel and the log end up holding, for replies and for failures."""

import os
import re
from datetime import datetime, timedelta, timezone

import pytest

from helpers import DATED, FAILURE_LINE, SUCCESS_LINE, TOKEN, failed_send_cause, ten_args
from sample_api import Reply, SampleApi, closed_port

# (reply body, RESULT command line as written, RESULT as the host stores it)
BODIES = {
    "JSON with quotes": (b'{"status":"queued","id":1}',
                         b'SET VARIABLE RESULT "{\\"status\\":\\"queued\\",\\"id\\":1}"\n',
                         '{"status":"queued","id":1}'),
    "one word": (b"queued", b"SET VARIABLE RESULT queued\n", "queued"),
    "backslash": (b"C:\\dir", b'SET VARIABLE RESULT "C:\\\\dir"\n', "C:\\dir"),
    "line break inside": (b"line one\nline two", b'SET VARIABLE RESULT "line one line two"\n',
                          "line one line two"),
    "CRLF inside": (b"a\r\nb", b'SET VARIABLE RESULT "a  b"\n', "a  b"),
    "tab inside": (b"a\tb", b'SET VARIABLE RESULT "a\tb"\n', "a\tb"),
    "trailing spaces and line feeds": (b"done  \n\n", b"SET VARIABLE RESULT done\n", "done"),
    "leading white space": (b" \t ok", b"SET VARIABLE RESULT ok\n", "ok"),
    "trailing no-break space": ("ok\u00a0".encode(), b"SET VARIABLE RESULT ok\n", "ok"),
    "UTF-8": ("Grüße".encode(), "SET VARIABLE RESULT Grüße\n".encode(), "Grüße"),
    "empty": (b"", b'SET VARIABLE RESULT ""\n', ""),
    "white space only": (b" \n ", b'SET VARIABLE RESULT ""\n', ""),
}


@pytest.mark.parametrize("body, line, stored", BODIES.values(), ids=BODIES)
def test_reply_body_reaches_the_channel_and_the_log(agi, api, body, line, stored):
    api.reply = Reply(body=body)
    # A value left from before must be replaced even by an empty result.
    run = agi(ten_args(api.url), variables={"RESULT": "stale"})
    assert run.command_lines == [SUCCESS_LINE, line]
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": stored}
    assert run.agi_status == "SUCCESS"
    # One log line holding the body as it came; a body ending in a line feed
    # leaves an empty line after it, an empty body a line of date and time only.
    assert re.fullmatch(DATED + re.escape(body) + rb"\n", run.stderr), run.stderr


@pytest.mark.parametrize("status", [201, 302, 404, 500])
def test_any_status_with_a_body_is_success(agi, api, status):
    body = b"status %d body" % status
    api.reply = Reply(status=status, body=body, content_type="text/plain")
    run = agi(ten_args(api.url))
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": body.decode()}
    assert len(api.requests) == 1
    assert re.fullmatch(DATED + re.escape(body) + rb"\n", run.stderr)


TEXT = b"plain reply text"
TRANSFERS = {
    "content length": Reply(body=TEXT),
    "chunked": Reply(body=TEXT, chunk_size=5),
    "gzip": Reply(body=TEXT, gzip=True),
    "gzip, chunked": Reply(body=TEXT, gzip=True, chunk_size=7),
}


@pytest.mark.parametrize("reply", TRANSFERS.values(), ids=TRANSFERS)
def test_body_is_read_whole_and_gzip_is_undone(agi, api, reply):
    api.reply = reply
    run = agi(ten_args(api.url))
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": TEXT.decode()}
    assert re.fullmatch(DATED + re.escape(TEXT) + rb"\n", run.stderr)


@pytest.mark.parametrize("coding", ["br", "deflate", "x-custom"])
def test_other_content_coding_is_passed_on_as_it_arrives(agi, api, coding):
    raw = b"\x8b\xa0\xffopaque-bytes"  # neither valid in that coding nor UTF-8
    api.reply = Reply(body=raw, headers=(("Content-Encoding", coding),))
    run = agi(ten_args(api.url))
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert run.command_lines[1] == b"SET VARIABLE RESULT " + raw + b"\n"
    assert run.raw_variables[b"RESULT"] == raw
    assert re.fullmatch(DATED + re.escape(raw) + rb"\n", run.stderr)


LONG_BODIES = {
    "one long word": b"x" * 10000,
    "words and quotes": b'say "hi" ' * 1200,
    "backslashes": b"\\" * 9000,
    "two-byte characters": "é".encode() * 6000,
    "four-byte characters": "\U0001d11e".encode() * 3000,
}


@pytest.mark.parametrize("body", LONG_BODIES.values(), ids=LONG_BODIES)
def test_long_body_is_cut_to_one_command_line(agi, api, body):
    api.reply = Reply(body=body)
    run = agi(ten_args(api.url))
    # Exactly two commands of four words each: nothing spilled into a third.
    assert [len(c.words) for c in run.commands] == [4, 4]
    line = run.commands[1].raw
    assert line.endswith(b"\n")
    # At most the host's 8,191 bytes; shorter only by what keeps a character
    # or an escape pair whole.
    assert 8191 - 4 <= len(line) <= 8191
    stored = run.raw_variables[b"RESULT"]
    assert stored and body.startswith(stored)
    stored.decode("utf-8")
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert re.fullmatch(DATED + re.escape(body) + rb"\n", run.stderr)


@pytest.mark.parametrize("offset", [8170, 8171], ids=["quoted line", "unquoted line"])
def test_text_past_the_host_buffer_never_runs_as_a_command(agi, api, offset):
    # Written whole, the tail would start at byte 8,192 of the RESULT line.
    api.reply = Reply(body=b"A" * offset + b"SET VARIABLE INJECTED yes")
    run = agi(ten_args(api.url))
    assert "INJECTED" not in run.variables
    assert len(run.commands) == 2


@pytest.mark.parametrize("cert, host, trust", [
    ("server", "localhost", "file"),
    ("server", "127.0.0.1", "file"),
    ("server", "localhost", "dir"),
], ids=["name, SSL_CERT_FILE", "address, SSL_CERT_FILE", "name, SSL_CERT_DIR"])
def test_https_with_a_trusted_certificate(agi, pki, cert, host, trust):
    env = {"SSL_CERT_FILE": pki.ca} if trust == "file" else {"SSL_CERT_DIR": pki.ca_dir}
    with SampleApi(certfile=pki.server_cert, keyfile=pki.server_key, url_host=host) as api:
        run = agi(ten_args(api.url), env=env)
    assert run.variables == {"CHANNEL_RESULT": "SUCCESS", "RESULT": '{"status":"queued","id":1}'}
    (request,) = api.requests
    assert request.alpn == "http/1.1"  # offered through ALPN, the server's choice taken


def test_https_offers_http2(agi, pki):
    # This server picks h2 whenever it is offered (and then cannot speak it),
    # which is enough to see the offer.
    with SampleApi(certfile=pki.server_cert, keyfile=pki.server_key, url_host="localhost",
                   alpn=("h2", "http/1.1")) as api:
        agi(ten_args(api.url), env={"SSL_CERT_FILE": pki.ca})
    assert api.alpn_chosen == ["h2"]


@pytest.mark.parametrize("cert, trusted", [("wrong_host", True), ("server", False)],
                         ids=["certificate for another name", "CA not trusted"])
def test_https_verification_failure(agi, pki, cert, trusted):
    env = {"SSL_CERT_FILE": pki.ca} if trusted else {}
    with SampleApi(certfile=getattr(pki, cert + "_cert"), keyfile=getattr(pki, cert + "_key"),
                   url_host="localhost") as api:
        run = agi(ten_args(api.url), env=env)
    assert run.command_lines[0] == FAILURE_LINE
    result = run.variables["RESULT"]
    assert result.startswith('Post "https://localhost:%d/plugins/tarnwick/menu/api.php": '
                             % api.port)
    assert failed_send_cause(run.stderr) == result
    assert api.requests == []


READ_FAILURES = {
    "connection cut mid-body": Reply(body=b"0123456789" * 10, cut_after=20),
    "chunked reply cut": Reply(body=b"0123456789" * 10, chunk_size=8, cut_after=24),
    "malformed chunking": Reply(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                    b"Connection: close\r\n\r\nzz\r\nabc\r\n"),
    "broken gzip": Reply(body=b"this is not gzip data", headers=(("Content-Encoding", "gzip"),)),
}


@pytest.mark.parametrize("reply", READ_FAILURES.values(), ids=READ_FAILURES)
def test_body_read_failure(agi, api, reply):
    api.reply = reply
    run = agi(ten_args(api.url))
    assert run.command_lines[0] == FAILURE_LINE
    assert len(api.requests) == 1
    m = re.fullmatch(DATED + rb"Error while reading the response bytes: (.+)\n", run.stderr)
    assert m, run.stderr
    assert run.variables["RESULT"] == m.group(1).decode()
    assert run.agi_status == "SUCCESS"


# (purl, start of RESULT, words the cause must hold); {port} is the live
# server's, {closed} a port nothing listens on.
SEND_FAILURES = {
    "connection refused": ("http://127.0.0.1:{closed}",
                           'Post "http://127.0.0.1:{closed}/plugins/tarnwick/menu/api.php": ', ""),
    "no scheme": ("localhost/app",
                  'Post "localhost/app/plugins/tarnwick/menu/api.php": ',
                  "unsupported protocol scheme"),
    "host name and port, no scheme": ("localhost:{port}/app",
                                      'Post "localhost:{port}/app/plugins/tarnwick/menu/api.php": ',
                                      "unsupported protocol scheme"),
    "no host": ("http://", 'Post "http:', "no host"),
    "address and port, no scheme": ("127.0.0.1:{port}",
                                    'parse "127.0.0.1:{port}/plugins/tarnwick/menu/api.php": ', ""),
    "invalid percent escape": ("http://127.0.0.1:{port}/a%zz",
                               'parse "http://127.0.0.1:{port}/a%zz/plugins/tarnwick/menu/api.php": ',
                               ""),
    "password in user information": (
        "http://user:s3cr3t-pw@127.0.0.1:{closed}",
        'Post "http://user:***@127.0.0.1:{closed}/plugins/tarnwick/menu/api.php": ', ""),
}


@pytest.mark.parametrize("purl, start, cause", SEND_FAILURES.values(), ids=SEND_FAILURES)
def test_request_that_cannot_be_built_or_sent(agi, api, purl, start, cause):
    ports = {"port": api.port, "closed": closed_port()}
    run = agi(ten_args(purl.format(**ports)))
    assert run.command_lines[0] == FAILURE_LINE
    result = run.variables["RESULT"]
    assert result.startswith(start.format(**ports))
    assert cause.lower() in result[len(start.format(**ports)):].lower()
    assert failed_send_cause(run.stderr) == result
    assert api.requests == []
    assert run.agi_status == "SUCCESS"
    for secret in (b"s3cr3t", TOKEN.encode()):
        assert secret not in run.stderr
        assert all(secret not in line for line in run.command_lines)


@pytest.mark.parametrize("control", ["\n", "\r", "\x01", "\x7f"], ids=["LF", "CR", "SOH", "DEL"])
def test_token_with_a_control_character_is_never_sent(agi, api, control):
    run = agi(ten_args(api.url, apipass="SeCrEt" + control + "ToKeN"))
    assert run.command_lines[0] == FAILURE_LINE
    assert api.requests == []
    result = run.variables["RESULT"]
    assert result.startswith('Post "%s/plugins/tarnwick/menu/api.php": ' % api.url)
    assert "Authorization" in result
    assert failed_send_cause(run.stderr) == result
    for part in ("SeCrEt", "ToKeN"):
        assert part not in result
        assert part.encode() not in run.stderr


@pytest.mark.parametrize("tz, minutes_east", [
    ("UTC", 0),
    pytest.param("Asia/Kolkata", 330, marks=pytest.mark.skipif(
        not os.path.exists("/usr/share/zoneinfo/Asia/Kolkata"), reason="no time zone data")),
    ("XST-5:30", 330),  # POSIX form: needs no time zone data
    ("XST+7", -420),
])
def test_log_time_is_local_time_in_tz(agi, api, tz, minutes_east):
    zone = timezone(timedelta(minutes=minutes_east))
    before = datetime.now(zone).replace(microsecond=0)
    run = agi(ten_args(api.url), env={"TZ": tz})
    after = datetime.now(zone)
    stamp = datetime.strptime(run.stderr[:19].decode(), "%Y/%m/%d %H:%M:%S")
    assert before <= stamp.replace(tzinfo=zone) <= after
