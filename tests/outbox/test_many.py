"""Two hundred sessions at once against an API that is down: each is
QUEUED, as an entry of its own; when the API is back, one probe goes
first, the backlog drains oldest first at most 32 at a time, every message
is delivered once with its own key, and a new message does not wait
behind the backlog."""

from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import stop_checked
from outbox_support import Api, eventually, listed, queued, send

SESSIONS = 200
REPLY_TIME = 0.2  # each of the API's answers takes this long


@pytest.mark.slow
def test_many_at_once_are_queued_then_each_delivered_once(start_server, tool):
    server = start_server()
    api = Api(delay=REPLY_TIME)
    names = ["m%03d" % n for n in range(SESSIONS)]
    with ThreadPoolExecutor(SESSIONS) as pool:
        ids = [queued(variables)[0] for variables in pool.map(
            lambda name: send(server, api.url, name), names)]
    assert sorted(ids) == list(range(1, SESSIONS + 1))
    entries = {e["msgqueueid"]: e for e in listed(tool)}
    assert sorted(entries) == names
    assert len({e["key"] for e in entries.values()}) == SESSIONS

    with api.start():
        eventually(lambda: len(api.requests) >= 40, "the backlog draining")
        assert send(server, api.url, "new")["CHANNEL_RESULT"] == "SUCCESS"
        eventually(lambda: listed(tool) == [], "the backlog delivered")
        stop_checked(server)

    arrived = api.ids()
    assert Counter(arrived) == Counter(names + ["new"])
    for request in api.requests:
        if request.form["msgqueueid"] != "new":
            assert request.header("Idempotency-Key") == \
                entries[request.form["msgqueueid"]]["key"]
    # The probe, the oldest, alone until it was answered; then the next
    # oldest, at most 32 at a time (and the new message beside them).
    (probe_at, probe), (next_at, _) = api.arrivals[:2]
    assert entries[probe.form["msgqueueid"]]["id"] == 1
    assert next_at - probe_at >= REPLY_TIME * 0.95
    assert {entries[name]["id"] for name in arrived[1:33]} == set(range(2, 34))
    assert 16 <= api.most_open <= 33
    assert arrived.index("new") < SESSIONS
