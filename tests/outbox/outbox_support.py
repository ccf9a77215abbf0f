"""What the outbox's cases share: an API that can be scripted, go down and
come back on the same port; a session; and waiting for an event."""

import json
import re
import socket
import threading
import time

from agi_host import run_fastagi
from helpers import DEFAULTS, TOKEN, ten_args  # noqa: F401  (TOKEN for the tests; tests/e2e)
from sample_api import Reply, SampleApi, closed_port  # noqa: F401
from waiting import eventually  # noqa: F401  (for the tests)

QUEUED = re.compile(r"queued for redelivery as outbox entry (\d+): (.*)", re.S)
KEY = re.compile(r"[0-9a-f]{32}")
# What a ten-argument message's form holds, but for its msgqueueid.
FORM = {"action": "send", **{name: DEFAULTS[name] for name in (
    "from", "to", "body", "context", "channel", "astchan", "branch")}}


class Api:
    """A recording API on `port` (any free one if none): it answers the
    replies given in order, then `default` (200 unless changed), each after
    `delay` seconds. It keeps each request with the time it arrived and
    the reply it was given, and the most it held at once. Stopped, it
    may be started again on the same port."""

    def __init__(self, port=None, replies=(), delay=0.0, default=None):
        self.port = port or closed_port()
        self.replies = list(replies)
        self.default = default or Reply()
        self.delay = delay
        self.arrivals = []  # (time.monotonic() at arrival, Request)
        self.answered = []  # the Reply each was answered, in the same order
        self.open = self.most_open = 0
        self._lock = threading.Lock()
        self._api = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _reply(self, request):
        with self._lock:
            reply = self.replies.pop(0) if self.replies else self.default
            self.arrivals.append((time.monotonic(), request))
            self.answered.append(reply)
            self.open += 1
            self.most_open = max(self.most_open, self.open)
        time.sleep(self.delay)
        with self._lock:
            self.open -= 1
        return reply

    @property
    def requests(self):
        with self._lock:
            return [request for _, request in self.arrivals]

    def ids(self):
        return [request.form.get("msgqueueid") for request in self.requests]

    def start(self):
        self._api = SampleApi(self._reply, port=self.port)
        # Its listen queue holds five: a drain's 32 connections at once
        # would see SYNs dropped, and waits of a second that are not the
        # server's.
        self._api._server.socket.listen(1024)
        self._api.start()
        return self

    def stop(self):
        if self._api:
            self._api.stop()
            self._api = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def send(server, url, msgqueueid="7", tag=None, **values):
    """One ten-argument session for `url`; the channel's variables."""
    run = run_fastagi(server.address, ten_args(url, msgqueueid=msgqueueid, **values),
                      values={"agi_uniqueid": tag or "call-" + msgqueueid}, timeout=60)
    return run.variables


def queued(variables):
    """The outbox entry's id and the cause in a QUEUED session's RESULT."""
    assert variables.get("CHANNEL_RESULT") == "QUEUED", variables
    found = QUEUED.fullmatch(variables["RESULT"])
    assert found, variables
    return int(found.group(1)), found.group(2)


def listed(tool, command="list"):
    """The entries `list --json` (or `dead --json`) shows."""
    done = tool(command, "--json")
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


def delivered(server, entry, timeout=30):
    """Waits for the log line saying that `entry` was delivered; its attempt."""
    found = server.wait_for(rb"outbox entry %d delivered on attempt (\d+): HTTP 200\n" % entry,
                            timeout)
    return int(found.group(1))


class Blackhole:
    """A listener on `port` whose queue is full, so that the kernel drops
    every further SYN: a connection to it waits out the client's connect
    limit, as to a host that is down."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0)
        self.fill = []
        for _ in range(2):
            client = socket.socket()
            client.setblocking(False)
            client.connect_ex(("127.0.0.1", port))
            self.fill.append(client)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for s in [*self.fill, self.listener]:
            s.close()
