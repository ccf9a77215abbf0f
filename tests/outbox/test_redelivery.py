"""The running server delivers what it queued: once the API is back, each
message goes once, with the same form, token and Idempotency-Key as its
first attempt; Retry-After is honoured; a message past its lifetime becomes
a dead letter with an ERROR line, and an operator can bring it back; a URL
known to be down costs new messages no attempt and no wait."""

import email.utils
import re
import signal
import subprocess
import time

import pytest

from conftest import stop_checked
from fastagi_process import free_port
from outbox_support import (FORM, KEY, TOKEN, Api, Blackhole, Reply, delivered, listed, queued,
                            send)

CONNECT_FAILED = (r'Post "http://127\.0\.0\.1:%d/plugins/tarnwick/menu/api\.php": '
                  r"Failed to connect to 127\.0\.0\.1 port %d after \d+ ms: "
                  r"Couldn't connect to server")

FIRST = {
    # what the first attempt meets (None: nothing listens), and its cause
    "refused": (None, CONNECT_FAILED),
    "HTTP 503": (Reply(503, b"busy"), r"the API answered HTTP 503"),
    # The API may well have taken this one: the key is what lets it tell.
    "reply cut short": (Reply(body=b"x" * 100, cut_after=10), r".*\b90 bytes remaining.*"),
}


@pytest.mark.parametrize("first, cause", FIRST.values(), ids=FIRST)
def test_delivered_once_with_the_request_of_the_first_attempt(start_server, tool, first, cause):
    server = start_server()
    # Until it is back, the API answers each retry 503.
    with Api(replies=[first] if first else [], default=Reply(503)) as api:
        if first:
            api.start()
        entry, why = queued(send(server, api.url, "7"))
        assert re.fullmatch(cause.replace("%d", str(api.port)), why), why
        (kept,) = listed(tool)
        assert (kept["id"], kept["msgqueueid"], kept["url"]) == (entry, "7", api.url)
        assert KEY.fullmatch(kept["key"])
        api.default = Reply()
        if not first:
            api.start()  # back on the same port
        delivered(server, entry)
        # Going to it again: the next message is not queued.
        assert send(server, api.url, "8")["CHANNEL_RESULT"] == "SUCCESS"
        stop_checked(server)
    attempts = [(r, reply) for r, reply in zip(api.requests, api.answered)
                if r.form["msgqueueid"] == "7"]
    # Taken once, by the last attempt.
    assert [reply is api.default for _, reply in attempts].count(True) == 1
    assert attempts[-1][1] is api.default and len(attempts) >= 1 + bool(first)
    for request, _ in attempts:
        assert request.form == dict(FORM, msgqueueid="7")
        assert request.body == attempts[0][0].body
        assert request.header("Authorization") == "Bearer " + TOKEN
        assert request.header("Idempotency-Key") == kept["key"]
    assert listed(tool) == []


def http_date(seconds_from_now):
    return email.utils.formatdate(time.time() + seconds_from_now, usegmt=True)


RETRY_AFTER = {
    "in seconds": lambda: "3",
    # A date is to the second: four from now is at least three away.
    "as an HTTP date": lambda: http_date(4),
}


@pytest.mark.slow
@pytest.mark.parametrize("retry_after", RETRY_AFTER.values(), ids=RETRY_AFTER)
def test_no_attempt_before_retry_after(start_server, retry_after):
    server = start_server("--retry-min", "1", "--retry-max", "1")
    value = retry_after()
    with Api(replies=[Reply(503, headers=(("Retry-After", value),))]).start() as api:
        first, why = queued(send(server, api.url, "1"))
        assert why == "the API answered HTTP 503 (Retry-After: %s)" % value
        # Meanwhile new messages wait too, without being sent.
        second, why = queued(send(server, api.url, "2"))
        assert why.startswith("not sent: the API at %s has been failing" % api.url), why
        assert why.endswith("(the API answered HTTP 503 (Retry-After: %s))" % value), why
        delivered(server, first)
        delivered(server, second)
        stop_checked(server)
    (answered_503_at, _), *later = api.arrivals
    assert sorted(r.form["msgqueueid"] for _, r in later) == ["1", "2"]
    assert min(at for at, _ in later) - answered_503_at >= 2.9, api.arrivals


@pytest.mark.slow
def test_a_message_past_its_lifetime_is_a_dead_letter_until_retried(start_server, tool):
    server = start_server("--outbox-lifetime", "2")
    with Api() as api:
        entry, _ = queued(send(server, api.url, "7"))
        found = server.wait_for(
            rb"ERROR: outbox entry %d \(msgqueueid 7, for %s\) moved to the dead letters after "
            rb"(\d+) attempts in (\d+) s: (.*)\n" % (entry, re.escape(api.url.encode())))
        attempts, seconds, last_cause = int(found[1]), int(found[2]), found[3].decode()
        assert attempts >= 1 and seconds >= 2
        assert re.fullmatch(CONNECT_FAILED % (api.port, api.port), last_cause)
        assert listed(tool) == []
        (dead,) = listed(tool, "dead")
        assert (dead["id"], dead["state"], dead["attempts"]) == (entry, "dead", attempts)
        shown = tool("dead")
        assert (shown.returncode, shown.stdout.startswith(b"%d\tdead\t" % entry)) == (0, True)
        # Up again, the API gets nothing from the dead letters...
        api.start()
        retried = tool("retry", str(entry))
        # ...until an operator asks for it.
        assert (retried.returncode, retried.stdout) == (0, b"entry %d to be tried now\n" % entry)
        delivered(server, entry)
        stop_checked(server)
    assert [r.header("Idempotency-Key") for r in api.requests] == [dead["key"]]
    assert listed(tool, "dead") == listed(tool) == []


def test_a_failing_url_costs_new_messages_no_attempt_and_no_wait(start_server, tool):
    # The backoff outlasts the test: the URL stays shut throughout.
    server = start_server("--retry-min", "60", "--retry-max", "60")
    with Api(replies=[Reply(503)]).start() as api, Api().start() as other:
        first, _ = queued(send(server, api.url, "1"))
        api.stop()
        # Now a connection to it would wait out the 30 s connect limit.
        with Blackhole(api.port):
            started = time.monotonic()
            second, why = queued(send(server, api.url, "2"))
            assert time.monotonic() - started < 10
        assert re.fullmatch(r"not sent: the API at %s has been failing for \d+ s "
                            r"\(the API answered HTTP 503\)" % re.escape(api.url), why), why
        # Another URL is not held back.
        assert send(server, other.url, "3")["CHANNEL_RESULT"] == "SUCCESS"
    assert api.ids() == ["1"]
    assert [(e["id"], e["attempts"]) for e in listed(tool)] == [(first, 1), (second, 0)]


def test_a_stop_just_after_a_delivery_is_clean_and_final(start_server, tool):
    # The stop lands while the delivery's own bookkeeping is still being
    # synced: a few rounds make that all but certain.
    with Api().start() as api:
        for round_ in range(5):
            server = start_server("--retry-min", "1", "--retry-max", "1")
            api.replies.append(Reply(503))
            queued(send(server, api.url, str(round_)))
            deadline = time.monotonic() + 30
            while b" delivered on attempt 2: HTTP 200\n" not in server.log():
                assert time.monotonic() < deadline, server.log().decode()
                time.sleep(0.001)
            server.send_signal(signal.SIGTERM)
            assert server.wait() == 0, server.log().decode()
    # What was delivered is not sent again by the next server.
    assert api.ids() == [str(n) for n in range(5) for _ in range(2)]
    assert listed(tool) == []


@pytest.mark.directory
def test_a_second_server_on_the_same_outbox_is_refused(start_server, program, outbox, tool):
    # Two would each deliver every entry.
    server = start_server("--retry-min", "60", "--retry-max", "60")
    with Api() as api:
        entry, _ = queued(send(server, api.url, "1"))
        before = listed(tool)
        second = subprocess.run([program, "--listen", "127.0.0.1:%d" % free_port("127.0.0.1"),
                                 "--outbox", outbox], capture_output=True, timeout=30)
        assert second.returncode == 1
        assert second.stderr.endswith(b"could not open the outbox: another server is using the "
                                      b"outbox in %s\n" % outbox.encode())
        assert listed(tool) == before
        # The first goes on with its outbox.
        assert queued(send(server, api.url, "2"))[0] == entry + 1
