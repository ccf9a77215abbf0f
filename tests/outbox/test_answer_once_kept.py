"""Answering once kept: the step hears QUEUED as soon as its message is
synced in the outbox, whatever the web application does, and the server
delivers the message from there at once, each exactly once and with one
Idempotency-Key on all its attempts. Sessions come one at a time, as
Asterisk's message thread runs them. What needs it refuses to start on a
server without an outbox."""

import re
import subprocess
import threading
from collections import defaultdict

import pytest

from agi_host import Message
from outbox_support import TOKEN, Api, closed_port, eventually, listed, send
from test_profiles import profile_session, write_config

KEPT = re.compile(r"kept as outbox entry (\d+), which the server delivers from there")
MESSAGES = 6


class HungApi(Api):
    """Accepts each request and never answers it while the test runs."""

    def __init__(self):
        super().__init__()
        self.released = threading.Event()

    def _reply(self, request):
        with self._lock:
            self.arrivals.append((0, request))
            self.open += 1
        self.released.wait(60)
        return self.default

    def stop(self):
        self.released.set()
        super().stop()


def kept(variables):
    assert variables.get("CHANNEL_RESULT") == "QUEUED", variables
    found = KEPT.fullmatch(variables["RESULT"])
    assert found, variables
    return int(found.group(1))


def one_key_each(api, names):
    """Every message reached the API under one key of its own."""
    keys = defaultdict(set)
    for request in api.requests:
        keys[request.form["msgqueueid"]].add(request.header("Idempotency-Key"))
    assert sorted(keys) == sorted(names)
    assert all(len(k) == 1 for k in keys.values()), keys
    assert len(set().union(*keys.values())) == len(names)


API = {
    "at 50 ms": lambda: Api(delay=0.05).start(),
    "at 2 s": lambda: Api(delay=2).start(),
    "not answering": lambda: HungApi().start(),
    "down": lambda: Api(),
}


@pytest.mark.parametrize("make_api", API.values(), ids=API)
def test_the_step_answers_without_waiting_and_each_message_goes_once(start_server, tool,
                                                                    make_api):
    server = start_server("--answer", "when-kept")
    with make_api() as api:
        names = ["m-%d" % n for n in range(MESSAGES)]
        entries = [kept(send(server, api.url, name)) for name in names]
        assert entries == sorted(set(entries))
        # Nothing the API does has been waited for: no answer has come yet
        # from an API that takes seconds, or never answers, or is down.
        if api.delay >= 1 or isinstance(api, HungApi) or api._api is None:
            assert api.open == len(api.requests)
        if isinstance(api, HungApi):
            # Sent at once, not on a later look: the API holds them all.
            eventually(lambda: len(api.requests) == MESSAGES, "every message sent")
            return
        if api._api is None:
            api.start()
        for entry in entries:
            server.wait_for(rb"outbox entry %d delivered on attempt \d+: HTTP 200\n" % entry)
        # Its removal is committed after the line that says it was delivered.
        eventually(lambda: listed(tool) == [], "the delivered entries gone from the outbox")
        assert sorted(api.ids()) == sorted(names)
        one_key_each(api, names)


def test_a_profile_says_when_its_dialplan_hears(start_server, tmp_path):
    token_file = tmp_path / "crm.token"
    token_file.write_text("crm-token\n")
    with Api(delay=2).start() as api:
        config = tmp_path / "hollowmere_fastagi.conf"
        write_config(config, api.url, token_file)
        with open(config, "a") as f:
            f.write("answer = when-kept\n")
        server = start_server("--config", str(config))
        entry = kept(profile_session(server, Message(body="Your table is ready")))
        # A ten-argument session on the same server waits, as before.
        assert send(server, api.url, "8")["CHANNEL_RESULT"] == "SUCCESS"
        server.wait_for(rb"outbox entry %d delivered on attempt 1: HTTP 200\n" % entry)
    tokens = sorted(r.header("Authorization") for r in api.requests)
    assert tokens == ["Bearer crm-token", "Bearer " + TOKEN]


def test_when_kept_without_an_outbox_is_refused(program, tmp_path):
    token_file = tmp_path / "crm.token"
    token_file.write_text("crm-token\n")
    config = tmp_path / "hollowmere_fastagi.conf"
    write_config(config, "http://127.0.0.1:%d" % closed_port(), token_file)
    with open(config, "a") as f:
        f.write("answer = when-kept\n")
    needs = ("%s: profile [crm] answers when-kept, which needs an outbox (--outbox DIR)"
             % config).encode()
    for options in (["--config", str(config), "--check-config"],
                    ["--config", str(config), "--listen", "127.0.0.1:%d" % closed_port()]):
        done = subprocess.run([program, *options], capture_output=True, timeout=30)
        assert done.returncode == 2 and needs in done.stderr, done
    good = subprocess.run([program, "--config", str(config), "--outbox", str(tmp_path / "o"),
                           "--check-config"], capture_output=True, timeout=30)
    assert good.returncode == 0, good
    done = subprocess.run([program, "--answer", "when-kept"], capture_output=True, timeout=30)
    assert done.returncode == 2 and b"--answer when-kept needs --outbox DIR" in done.stderr
