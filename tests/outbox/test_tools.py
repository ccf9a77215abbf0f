"""The operators' tools beside the running server: list (also as JSON
lines), show (never the token; what a SIP peer chose escaped so that it
can't steer a terminal), hold and release, delete, retry one or all, dead;
exit statuses 0, 1 and 2; and the outbox's files the owner's alone."""

import json
import os
import re
import stat

import pytest

from conftest import stop_checked
from outbox_support import KEY, TOKEN, Api, delivered, eventually, listed, queued, send

# Chosen by a SIP peer: a terminal's escape, a bell, a tab, DEL, an 8-bit
# CSI, a backslash, text that must stay as it is, and bytes that are no UTF-8.
HOSTILE = "esc\x1b[2J bell\x07 tab\t del\x7f csi\u009b back\\slash é☕ ".encode() + b"bad\xff\xfe"
SHOWN = (r"esc\x1b[2J bell\x07 tab\x09 del\x7f csi\xc2\x9b back\\slash é☕ ".encode()
         + rb"bad\xff\xfe")
AS_JSON = "esc\x1b[2J bell\x07 tab\t del\x7f csi\u009b back\\slash é☕ bad\ufffd\ufffd"
FIELDS = {"id", "state", "queued_at", "attempts", "url", "msgqueueid", "from", "to", "profile",
          "last_cause", "key"}
UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def raw_controls(output):
    """Control bytes in `output` other than the line feeds and the tabs
    that separate its fields."""
    return re.findall(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", output)


def ok(done, stdout=None):
    assert done.returncode == 0, done.stderr
    if stdout is not None:
        assert done.stdout == stdout
    return done.stdout


@pytest.fixture
def backlog(start_server):
    """A server whose API is down, with four messages queued and, with a
    backoff of a minute, none retried by itself within the test."""
    api = Api()
    server = start_server("--retry-min", "60", "--retry-max", "60")
    for n in "1234":
        hostile = {"from": HOSTILE, "body": HOSTILE} if n == "2" else {}
        assert queued(send(server, api.url, n, **hostile))[0] == int(n)
    with api:
        yield server, api


def test_list_and_show_escape_what_a_peer_chose(backlog, tool):
    server, api = backlog
    lines = ok(tool("list")).splitlines()
    assert [line.split(b"\t")[:2] for line in lines] == [[b"%d" % n, b"queued"] for n in
                                                         range(1, 5)]
    assert b"\tfrom " + SHOWN + b" to 1001 msgqueueid 2\t" in lines[1]
    assert [int(line.split(b"\t")[3].split()[0]) for line in lines] == [1, 0, 0, 0]

    entries = [json.loads(line) for line in ok(tool("list", "--json")).splitlines()]
    assert all(set(entry) == FIELDS for entry in entries)
    assert [(e["id"], e["state"], e["msgqueueid"], e["attempts"], e["url"], e["profile"])
            for e in entries] == [(n, "queued", str(n), int(n == 1), api.url, None)
                                  for n in range(1, 5)]
    assert all(UTC.fullmatch(e["queued_at"]) and KEY.fullmatch(e["key"]) for e in entries)
    assert len({e["key"] for e in entries}) == 4
    assert (entries[1]["from"], entries[1]["to"]) == (AS_JSON, "1001")
    assert entries[1]["last_cause"].startswith("not sent: the API at %s has been failing"
                                               % api.url)

    shown = ok(tool("show", "2"))
    assert shown.startswith(b"id: 2\nstate: queued\nqueued at: ")
    for line in (b"attempts: 0", b"idempotency key: " + entries[1]["key"].encode(),
                 b"url: " + api.url.encode(), b"token: kept in the entry (not shown)",
                 b"from: " + SHOWN, b"to: 1001", b"body: " + SHOWN, b"msgqueueid: 2",
                 b"context: sms", b"channel: pjsip", b"astchan: PJSIP/100-00000001",
                 b"branch: main"):
        assert b"\n" + line + b"\n" in shown, line
    listing = ok(tool("list"))
    for output in (listing, shown):
        assert TOKEN.encode() not in output
        assert raw_controls(output) == []
    assert api.requests == []


def test_a_urls_password_is_stars_in_result_log_and_tools(start_server, tool):
    api = Api()
    url = api.url.replace("http://", "http://admin:s3cretPW@")
    shown = api.url.replace("http://", "http://admin:***@")
    server = start_server("--retry-min", "60", "--retry-max", "60")
    # Its attempt refused; then not sent at all, the destination known down.
    results = [queued(send(server, url, n))[1] for n in "12"]
    assert results[1].startswith("not sent: the API at %s has been failing" % shown), results
    outputs = [result.encode() for result in results]
    outputs += [ok(tool(*args)) for args in (("list",), ("list", "--json"), ("show", "1"),
                                             ("show", "2"))]
    assert b"\nurl: %s\n" % shown.encode() in outputs[-1]
    assert json.loads(outputs[3].splitlines()[0])["url"] == shown
    outputs.append(server.log())
    assert b"the API at %s is failing" % shown.encode() in outputs[-1]
    for output in outputs:
        assert b"s3cretPW" not in output, output


USAGE = b"usage: hollowmere_fastagi outbox [--outbox DIR|URI] list [--json] | dead [--json]"
STATUSES = {
    # arguments, exit status, what standard error starts with
    "show a missing entry": (("show", "99"), 1, b"hollowmere_fastagi outbox: no entry 99\n"),
    "hold a missing entry": (("hold", "99"), 1, b"hollowmere_fastagi outbox: no queued entry 99"),
    "delete a missing entry": (("delete", "99"), 1, b"hollowmere_fastagi outbox: no entry 99\n"),
    "retry a missing entry": (("retry", "99"), 1,
                              b"hollowmere_fastagi outbox: no queued or dead entry 99\n"),
    "release one not held": (("release", "1"), 1,
                             b"hollowmere_fastagi outbox: no held entry 1\n"),
    "no command": ((), 2, USAGE),
    "an unknown command": (("purge", "1"), 2, USAGE),
    "no id": (("show",), 2, USAGE),
    "an id that is no number": (("hold", "one"), 2, USAGE),
    "id 0": (("delete", "0"), 2, USAGE),
    "two ids": (("delete", "1", "2"), 2, USAGE),
    "list with an argument": (("list", "1"), 2, USAGE),
    "--json where it means nothing": (("show", "1", "--json"), 2, USAGE),
}


@pytest.mark.parametrize("args, status, stderr", STATUSES.values(), ids=STATUSES)
def test_exit_statuses(backlog, tool, args, status, stderr):
    done = tool(*args)
    assert (done.returncode, done.stdout, done.stderr[:len(stderr)]) == (status, b"", stderr)


@pytest.mark.directory
def test_no_outbox_there_is_a_failure_and_none_is_made(tool, tmp_path):
    nowhere = str(tmp_path / "nowhere")
    done = tool("list", directory=nowhere)
    assert done.returncode == 1
    assert done.stderr.startswith(b"hollowmere_fastagi outbox: no outbox at %s/outbox.db"
                                  % nowhere.encode())
    assert not os.path.exists(nowhere)


def test_hold_release_and_delete_while_the_server_delivers(start_server, tool):
    server = start_server("--retry-min", "1", "--retry-max", "1")
    with Api() as api:
        for n in "123":
            queued(send(server, api.url, n))
        ok(tool("hold", "1"), b"entry 1 held\n")
        ok(tool("delete", "3"), b"entry 3 deleted\n")
        assert tool("hold", "1").returncode == tool("delete", "3").returncode == 1
        assert [(e["id"], e["state"]) for e in listed(tool)] == [(1, "held"), (2, "queued")]
        api.start()
        delivered(server, 2)
        # Oldest first: had the held one been sent, it would have gone by now.
        assert api.ids() == ["2"]
        assert [(e["id"], e["state"]) for e in listed(tool)] == [(1, "held")]
        ok(tool("release", "1"), b"entry 1 released\n")
        delivered(server, 1)
        stop_checked(server)
    assert api.ids() == ["2", "1"]
    assert listed(tool) == listed(tool, "dead") == []


RETRIES = {
    # An operator's retry is a probe of its own: its success lets the rest go.
    "one": (("retry", "2"), b"entry 2 to be tried now\n"),
    "all": (("retry", "all"), b"10 entries to be tried now\n"),
}


@pytest.mark.parametrize("args, said", RETRIES.values(), ids=RETRIES)
def test_retry_goes_now_whatever_the_backoff(start_server, tool, args, said):
    # A minute's backoff: nothing is tried again by itself within 30 s.
    server = start_server("--retry-min", "60", "--retry-max", "60")
    names = [str(n) for n in range(1, 11)]
    with Api() as api:
        for n in names:
            queued(send(server, api.url, n))
        api.start()
        ok(tool(*args), said)
        eventually(lambda: listed(tool) == [], "all delivered", timeout=20)
        stop_checked(server)
    # Each once: none is sent again while its first attempt is under way.
    assert sorted(api.ids(), key=int) == names
    if args[1] != "all":
        assert api.ids()[0] == args[1]


@pytest.mark.directory
def test_the_files_are_the_owners_alone(start_server, tool, outbox):
    os.mkdir(outbox, 0o755)
    os.chmod(outbox, 0o755)
    # Whatever the umask the service manager leaves.
    server = start_server(launcher=["sh", "-c", 'umask 0; exec "$@"', "sh"])
    server.wait_for(rb"the outbox directory %s was open to others; it is now mode 0700\n"
                    % outbox.encode())
    queued(send(server, "http://127.0.0.1:1"))
    ok(tool("hold", "1"))
    names = sorted(os.listdir(outbox))
    assert names == ["outbox.db", "outbox.db-shm", "outbox.db-wal", "outbox.lock"]
    assert stat.S_IMODE(os.stat(outbox).st_mode) == 0o700
    for name in names:
        assert stat.S_IMODE(os.stat(os.path.join(outbox, name)).st_mode) == 0o600, name
