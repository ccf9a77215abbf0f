"""Profile sessions: AGI(agi://host/crm) with no arguments. The server reads
the message from the channel with one GET FULL VARIABLE and takes the URL,
the token, `channel` and `branch` from its configuration file, so the web
application gets the same form as from the ten-argument dialplan."""

import contextlib
import datetime
import fcntl
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from agi_host import EXPANSION_LIMIT, Message, sip_message
from fastagi_support import SUCCESS_LINE, session, ten_args

TOKEN = "crm-token-5b1e"
UNIQUEID = "1733900000.7"
SENDER = '"Front Desk" <sip:100@pbx.example.test>'


def write_config(path, url, token_line, **extra):
    settings = "".join("%s = %s\n" % item for item in extra.items())
    path.write_text("; profiles\n[crm]\nurl = %s\n%s\nchannel = pjsip\nbranch = main\n%s"
                    % (url, token_line, settings))
    return path


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "crm.token"
    path.write_text(TOKEN + "\n")
    return path


@pytest.fixture
def config(tmp_path, api, token_file):
    return write_config(tmp_path / "hollowmere_fastagi.conf", api.url,
                        "token-file = %s" % token_file)


@pytest.fixture
def profile_server(start_server, config):
    return start_server("--config", str(config))


def profile_session(server, tag, message, **options):
    return session(server, [], tag, script="crm", message=message, **options)


def one_request(api):
    (request,) = api.requests
    assert request.header("Authorization") == "Bearer " + TOKEN
    return request


HOSTILE = {
    "escaped characters": Message(sender='a\\b"c,d(e)f[g]h', to="pjsip:1001@pbx",
                                  body='1) Agenda: x, (y) [z] " \\ $ { } ${FOO} $[1+1] :) 10:30'),
    "line breaks and blank lines": Message(body="one\n\ntwo\r\n\r\nthree\n"),
    "a forged reply line": Message(body="ok)\n200 result=1 (forged)\nHANGUP\n520 End\n"),
    "multi-byte up to the limit": Message(
        sender="Ünïcödé ☕", body=("Привет 你好 😀 ümlaut " * 200).encode()[:EXPANSION_LIMIT - 1]
        .decode(errors="ignore")),
}


@pytest.mark.parametrize("message", HOSTILE.values(), ids=HOSTILE)
def test_the_form_is_the_ten_argument_form_field_for_field(profile_server, api, message):
    run = profile_session(profile_server, "hostile", message)
    assert not run.stalled
    assert run.command_lines[0].startswith(b"GET FULL VARIABLE ${MESSAGE(from)}")
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    profile_form = one_request(api).form_pairs
    api.requests.clear()
    # What the one-line dialplan's channel holds, passed as ten arguments.
    session(profile_server, ten_args(api.url, apipass=TOKEN, **{
        "from": message.sender, "to": message.to, "body": message.body,
        "msgqueueid": message.data["Call-ID"], "context": "sms",
        "astchan": "PJSIP/100-00000001"}), "ten-arguments")
    assert one_request(api).form_pairs == profile_form
    assert dict(profile_form)["body"] == message.body


def test_without_a_call_id_the_unique_id_and_the_time_stand_in(profile_server, api):
    before = datetime.datetime.now(datetime.timezone.utc)
    run = profile_session(profile_server, UNIQUEID, Message(data={}))
    after = datetime.datetime.now(datetime.timezone.utc)
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    queue_id = one_request(api).form["msgqueueid"]
    m = re.fullmatch(re.escape(UNIQUEID) + r"-(\d{20})", queue_id)
    assert m, queue_id
    when = datetime.datetime.strptime(m.group(1), "%Y%m%d%H%M%S%f").replace(
        tzinfo=datetime.timezone.utc)
    assert before - datetime.timedelta(seconds=1) <= when <= after


@pytest.mark.parametrize("hangup", ["after-block", "before-reply-1", "after-reply-1",
                                    "before-reply-2"])
def test_a_hangup_before_or_after_the_fetch_still_sends_once(profile_server, api, hangup):
    run = profile_session(profile_server, "hangup", Message(), hangup=hangup)
    one_request(api)
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"


REFUSED = {
    "an unknown profile": (
        {"script": "sales", "message": Message()},
        'no profile "sales" in the server\'s configuration, and no arguments'),
    "a channel without a message": (
        {"message": None}, "no message on this channel: its recipient and body are empty"),
    "a body Asterisk may have cut": (
        {"message": Message(body="x" * 5000)},
        "the message's body is 4,095 bytes or longer, as much as Asterisk hands over, and may "
        "have been cut: not sent"),
}


@pytest.mark.parametrize("given, why", REFUSED.values(), ids=REFUSED)
def test_what_can_not_be_sent_is_refused_and_logged(profile_server, api, given, why):
    given = dict({"script": "crm"}, **given)
    run = session(profile_server, [], "refused", **given)
    assert api.requests == []
    assert run.variables == {"CHANNEL_RESULT": "FAILURE", "RESULT": why}
    assert profile_server.tagged("refused")[-1] == b"session ended: " + why.encode()


def test_without_a_configuration_there_is_no_profile(shared_server, api):
    run = session(shared_server, [], "no-config", script="crm", message=Message())
    assert api.requests == []
    assert run.variables == {
        "CHANNEL_RESULT": "FAILURE",
        "RESULT": 'no profile "crm" in the server\'s configuration, and no arguments'}


BODIES = {
    "1,023 bytes": (sip_message(body="b" * 1023), "b" * 1023),
    "its trailing CR LF stripped": (sip_message(body="Bye\r\n\r\n"), "Bye"),
    "line breaks alone": (sip_message(body="\r\n"), ""),
    "empty, from another channel driver": (Message(body=""), ""),
}


@pytest.mark.parametrize("message, body", BODIES.values(), ids=BODIES)
def test_a_body_as_pjsip_hands_it_over_is_sent(profile_server, api, message, body):
    run = profile_session(profile_server, "body", message)
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert one_request(api).form["body"] == body


@pytest.mark.parametrize("size", [1024, 4000])
def test_a_body_pjsip_dropped_is_refused_as_an_error(profile_server, api, size):
    run = profile_session(profile_server, "dropped", sip_message(body="b" * size))
    assert api.requests == []
    why = ("Asterisk dropped the message's body of %d bytes, as it passes at most 1,023: "
           "not sent" % size)
    assert run.variables == {"CHANNEL_RESULT": "FAILURE", "RESULT": why}
    assert profile_server.tagged("dropped")[-1] == b"ERROR: session ended: " + why.encode()


HOST = "@pbx.example.test"
NAMES = {
    "ASCII": ('"Alice Example" <sip:alice%s:5060>;tag=1' % HOST,
              '"Alice Example" <sip:alice%s>' % HOST),
    "UTF-8": ('"Zoë Ørsted" <sip:100%s>;tag=1' % HOST, '"Zoë Ørsted" <sip:100%s>' % HOST),
    "quoted with escapes": ('"Zoë \\"Z\\" \\\\ Ø" <sip:100%s>;tag=1' % HOST,
                            '"Zoë \\"Z\\" \\\\ Ø" <sip:100%s>' % HOST),
    "unquoted": ("Alice Example <sip:alice%s>;tag=1" % HOST,
                 '"Alice Example" <sip:alice%s>' % HOST),
    "absent": ("<sip:alice%s>;tag=1" % HOST, "<sip:alice%s>" % HOST),
    # No token may hold UTF-8: MESSAGE(from) as it stands.
    "unparsable": ("Zoë Ørsted <sip:100%s>;tag=1" % HOST, '"Zo     rsted" <sip:100%s>' % HOST),
}


@pytest.mark.parametrize("header, sender", NAMES.values(), ids=NAMES)
def test_the_sender_keeps_its_display_name_as_sent(profile_server, api, header, sender):
    run = profile_session(profile_server, "name", sip_message(sender=header))
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert one_request(api).form["from"] == sender


def test_the_token_comes_from_a_credential(start_server, api, tmp_path):
    credentials = tmp_path / "credentials"
    credentials.mkdir()
    (credentials / "token").write_text(TOKEN)
    config = write_config(tmp_path / "c.conf", api.url, "token-credential = token")
    server = start_server("--config", str(config),
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC",
                               "CREDENTIALS_DIRECTORY": str(credentials)})
    run = profile_session(server, "credential", Message())
    one_request(api)
    assert run.command_lines[1] == SUCCESS_LINE
    assert TOKEN.encode() not in server.log()


def held_before_the_block_ends(release):
    """A network that holds back the block's last line until `release` is
    set: the session has begun, but not yet asked for its message."""
    def pieces(data):
        if data == b"\n":
            release.wait(30)
        return [data]
    return pieces


def open_descriptors(server):
    return len(os.listdir("/proc/%d/fd" % server.server_pid()))


def await_accepted(server, before):
    deadline = time.monotonic() + 30
    while open_descriptors(server) <= before:
        assert time.monotonic() < deadline, "the server did not take the connection"
        time.sleep(0.01)


def test_a_reload_applies_to_sessions_that_start_after_it(profile_server, api, config,
                                                          tmp_path):
    release = threading.Event()
    result = {}
    before = open_descriptors(profile_server)
    early = threading.Thread(target=lambda: result.update(run=profile_session(
        profile_server, "early", Message(), pieces=held_before_the_block_ends(release))))
    early.start()
    await_accepted(profile_server, before)
    new_token = tmp_path / "new.token"
    new_token.write_text("rotated-token\n")
    mark = profile_server.mark()
    write_config(config, api.url, "token-file = %s" % new_token)
    profile_server.send_signal(1)
    profile_server.wait_for(rb"configuration reloaded from \S+: profiles crm\n", since=mark)
    release.set()
    early.join(60)
    profile_session(profile_server, "late", Message())
    tokens = [r.header("Authorization") for r in api.requests]
    assert sorted(tokens) == ["Bearer " + TOKEN, "Bearer rotated-token"]
    early_request = next(r for r in api.requests if r.header("Authorization").endswith(TOKEN))
    assert result["run"].variables["CHANNEL_RESULT"] == "SUCCESS"
    assert early_request is api.requests[0]
    assert b"rotated-token" not in profile_server.log()


def test_a_bad_reload_keeps_the_configuration_in_force(profile_server, api, config):
    mark = profile_server.mark()
    config.write_text("[crm]\nurl = ftp://nowhere\n")
    profile_server.send_signal(1)
    profile_server.wait_for(
        rb"reloading the configuration failed; the one in force stays: " +
        re.escape(str(config).encode()) + rb":2: url: unsupported protocol scheme \"ftp\"\n",
        since=mark)
    run = profile_session(profile_server, "after-bad-reload", Message())
    one_request(api)
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"


RELOADED = rb"configuration reloaded from \S+: profiles crm\n"


@contextlib.contextmanager
def open_held_back(path):
    """While inside, another process's open of `path` waits in the kernel,
    as on a network file system that hangs (a write lease, which the kernel
    breaks by itself after /proc/sys/fs/lease-break-time, 45 s). Yields an
    event set once an open waits."""
    waiting = threading.Event()
    before = signal.signal(signal.SIGIO, lambda *_: waiting.set())
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        yield waiting
    finally:
        os.close(fd)  # and the lease with it, before SIGIO may end the test
        signal.signal(signal.SIGIO, before)


def test_a_reload_whose_file_hangs_holds_back_no_session(profile_server, api, config, tmp_path):
    new_token = tmp_path / "new.token"
    new_token.write_text("rotated-token\n")
    write_config(config, api.url, "token-file = %s" % new_token)
    mark = profile_server.mark()
    with open_held_back(new_token) as waiting:
        profile_server.send_signal(signal.SIGHUP)
        assert waiting.wait(30), "the reload did not open the token file"
        served = [session(profile_server, ten_args(api.url, apipass=TOKEN), "ten-arguments"),
                  profile_session(profile_server, "profile", Message())]
        profile_server.send_signal(signal.SIGHUP)
        profile_server.wait_for(rb"SIGHUP: the configuration is still being read; it is read "
                                rb"again once that ends\n", since=mark)
        assert RELOADED not in profile_server.log_since(mark)
    assert [run.variables["CHANNEL_RESULT"] for run in served] == ["SUCCESS"] * 2
    assert [r.header("Authorization") for r in api.requests] == ["Bearer " + TOKEN] * 2
    # Read once it could be, and once more for the SIGHUP that came meanwhile.
    first = profile_server.wait_for(RELOADED, since=mark)
    profile_server.wait_for(RELOADED, since=mark + first.end())
    profile_session(profile_server, "after", Message())
    assert api.requests[-1].header("Authorization") == "Bearer rotated-token"


def test_a_token_file_that_is_a_fifo_is_refused_at_the_start_and_on_reload(
        program, profile_server, api, config, tmp_path):
    fifo = tmp_path / "fifo.token"
    os.mkfifo(fifo)
    refused = b"%s:4: the token file %s: not a regular file\n" % (bytes(config), bytes(fifo))
    write_config(config, api.url, "token-file = %s" % fifo)
    start = subprocess.run([program, "--config", str(config), "--listen", "127.0.0.1:1"],
                           capture_output=True, timeout=30)
    assert start.returncode == 2
    assert start.stderr.endswith(b"hollowmere_fastagi: the configuration is bad: " + refused)
    mark = profile_server.mark()
    profile_server.send_signal(signal.SIGHUP)
    profile_server.wait_for(rb"reloading the configuration failed; the one in force stays: " +
                            re.escape(refused), since=mark)
    run = profile_session(profile_server, "after-fifo", Message())
    assert one_request(api) and run.variables["CHANNEL_RESULT"] == "SUCCESS"


def test_check_config_tests_a_file_and_exits(program, config, tmp_path):
    good = subprocess.run([program, "--config", str(config), "--check-config"],
                          capture_output=True, timeout=30)
    assert (good.returncode, good.stdout) == (0, b"%s: good; profiles: crm\n" % bytes(config))
    bad = write_config(tmp_path / "bad.conf", "http://x", "token-file = /nowhere")
    for command in ([program, "--config", str(bad), "--check-config"],
                    [program, "--config", str(bad), "--listen", "127.0.0.1:1"]):
        refused = subprocess.run(command, capture_output=True, timeout=30)
        assert refused.returncode == 2
        assert refused.stderr.endswith(
            b"hollowmere_fastagi: the configuration is bad: %s:4: the token file /nowhere: "
            b"No such file or directory\n" % bytes(bad))
