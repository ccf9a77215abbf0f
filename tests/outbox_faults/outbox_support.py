"""What the outbox's fault cases share: one session as the PBX runs it,
the outbox as the operators' tool lists it, its records read back, and
waiting for a state with a deadline."""

import json
import os
import re
import signal
import struct
import subprocess
import threading
import time
import zlib

from agi_host import run_fastagi
from helpers import ten_args
from sample_api import Reply, SampleApi

# RESULT of a message committed to the outbox; of one that could not be.
QUEUED_RESULT = re.compile(r"queued for redelivery as outbox entry (\d+): (.+)")
NOT_KEPT = "; it could not be kept for redelivery: "
KEY = re.compile(r"[0-9a-f]{32}")

# The fields of a version 1 record, in order.
RECORD_FIELDS = ("profile", "apipass", "url", "from", "to", "body", "msgqueueid", "context",
                 "channel", "astchan", "branch")


def session(server, url, msgqueueid, body="hello", timeout=60):
    """One ten-argument session as the PBX runs it; (CHANNEL_RESULT, RESULT)."""
    run = run_fastagi(server.address, ten_args(url, msgqueueid=msgqueueid, body=body),
                      values={"agi_uniqueid": "u-" + msgqueueid}, timeout=timeout)
    variables = run.variables
    return variables.get("CHANNEL_RESULT"), variables.get("RESULT")


def queued(server, url, msgqueueid, **options):
    """A session whose message must be kept: its outbox entry's id."""
    status, result = session(server, url, msgqueueid, **options)
    found = QUEUED_RESULT.fullmatch(result or "")
    assert status == "QUEUED" and found, (status, result, server.log().decode(errors="replace"))
    return int(found.group(1))


def outbox(program, directory, command="list"):
    """The entries that `outbox list` (or `dead`) shows, as dicts."""
    done = subprocess.run([program, "outbox", "--outbox", str(directory), command, "--json"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def happens(predicate, within):
    """Polls `predicate` for `within` seconds: what it gave once true, or
    None. Where nothing must happen, the time is how long to look."""
    deadline = time.monotonic() + within
    while True:
        found = predicate()
        if found or time.monotonic() > deadline:
            return found or None
        time.sleep(0.05)


def wait_until(predicate, what, timeout=30):
    """Waits for `predicate` to give something true, which is returned."""
    found = happens(predicate, timeout)
    assert found, "not within %s s: %s" % (timeout, what)
    return found


def drained(program, directory, timeout=60):
    """Waits until the outbox has no queued entry left."""
    wait_until(lambda: not outbox(program, directory), "the outbox drained", timeout)


def kill_hard(server):
    """kill -9 of the server itself, as a crash or the OOM killer would."""
    pid = server.server_pid()
    assert pid, server.log().decode(errors="replace")
    os.kill(pid, signal.SIGKILL)
    server.wait()


def record_fields(blob):
    """A version 1 record's fields by name, its checksum checked."""
    assert blob[0] == 1 and zlib.crc32(blob[:-4]) == struct.unpack("<I", blob[-4:])[0]
    fields, at = {}, 1
    for name in RECORD_FIELDS:
        (n,) = struct.unpack_from("<I", blob, at)
        fields[name] = blob[at + 4:at + 4 + n]
        at += 4 + n
    return fields


class Api:
    """The sample API, its answers switched by the test: 503 (the web
    application down behind its web server) until `status` says otherwise;
    after hold(), each request past the next `after` waits unanswered, as
    with a hung application, until release() or a minute has passed.
    `requests` holds (msgqueueid, Idempotency-Key, the status answered or
    "held")."""

    def __init__(self):
        self.status = 503
        self.requests = []
        self._held = None
        self._unheld = 0
        self._lock = threading.Lock()
        self._api = SampleApi(self._answer)

    def __enter__(self):
        # Its listen queue holds five: a backlog's 32 deliveries at once
        # would overflow it and find their connections reset.
        self._api._server.socket.listen(1024)
        self._api.start()
        return self

    def __exit__(self, *exc):
        self.release()
        self._api.stop()

    @property
    def url(self):
        return self._api.url

    def hold(self, after=0):
        self._unheld = after
        self._held = threading.Event()

    def release(self):
        if self._held:
            self._held.set()

    def delivered(self):
        """The msgqueueids the API took, in order, each as often as it did."""
        return [msgqueueid for msgqueueid, _, status in self.requests if status == 200]

    def _answer(self, request):
        sent = (request.form.get("msgqueueid"), request.header("Idempotency-Key"))
        with self._lock:
            holding = self._held is not None and not self._held.is_set()
            if holding and self._unheld > 0:
                self._unheld -= 1
                holding = False
            self.requests.append((*sent, "held" if holding else self.status))
            status = self.status
        if holding:
            self._held.wait(60)
            return Reply(status=503)
        return Reply(status=status)
