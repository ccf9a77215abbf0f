"""Two hundred sessions at once against an API that is down: each is
QUEUED, as an entry of its own; when the API is back, one probe goes
first, the backlog drains oldest first at most 32 at a time, every message
is delivered once with its own key, and a new message does not wait
behind the backlog. Many distinct failing URLs, long ones, cost the server
a bounded table of them, and one whose message could not be kept none."""

import os
import re
import urllib.request
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import stop_checked
from fastagi_process import free_port
from outbox_support import Api, closed_port, eventually, listed, queued, send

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


def metrics_server(start_server, *options):
    port = free_port("127.0.0.1")
    server = start_server("--metrics", "127.0.0.1:%d" % port, *options)
    server.metrics_url = "http://127.0.0.1:%d/metrics" % port
    return server


def gauge(server, name):
    with urllib.request.urlopen(server.metrics_url, timeout=10) as reply:
        text = reply.read().decode()
    return float(re.search(r"(?m)^%s (\S+)$" % name, text).group(1))


FAILING = "hollowmere_fastagi_outbox_failing_destinations"
PATH = "p" * 60000  # a URL near the longest a line of the block can hold


def test_failing_urls_are_counted_each_once(start_server):
    server = metrics_server(start_server, "--retry-min", "60", "--retry-max", "60")
    down = "http://127.0.0.1:%d/" % closed_port()
    with ThreadPoolExecutor(16) as pool:
        for variables in pool.map(lambda n: send(server, down + str(n % 20), str(n)), range(40)):
            queued(variables)
    eventually(lambda: gauge(server, FAILING) == 20, "each URL counted once")
    # Each shut for a minute: the redelivery holds no place for any.
    eventually(lambda: gauge(server, "hollowmere_fastagi_outbox_redelivery_destinations") == 0,
               "the redelivery at rest")


@pytest.mark.slow
def test_messages_that_could_not_be_kept_cost_no_memory_for_their_urls(start_server):
    server = metrics_server(start_server, "--outbox-max-bytes", str(1 << 20))
    down = "http://127.0.0.1:%d/" % closed_port()
    for n in range(40):
        if send(server, down + "full", str(n), body="x" * 50000)["CHANNEL_RESULT"] != "QUEUED":
            break
    assert 10 <= n < 40
    before = gauge(server, "process_resident_memory_bytes")
    # Distinct failing URLs, each near the longest a line of the block can
    # hold, none of whose messages the full outbox can keep.
    with ThreadPoolExecutor(16) as pool:
        ends = pool.map(lambda n: send(server, down + PATH + "/%d" % n, str(n), body="x" * 50000),
                        range(300))
        assert {variables["CHANNEL_RESULT"] for variables in ends} == {"FAILURE"}
    grown = gauge(server, "process_resident_memory_bytes") - before
    # Counted at the redelivery's next look, every second: the one URL
    # whose messages are kept, alone.
    eventually(lambda: gauge(server, FAILING) == 1, "the one failing URL counted alone")
    # The sessions themselves cost about 18 MB of it, which stays with the
    # allocator; a table of their URLs and causes would add 36 MB. A
    # sanitized build's allocator holds back what is freed: no figure.
    if "ASAN_OPTIONS" not in os.environ:
        assert grown < 36 << 20
