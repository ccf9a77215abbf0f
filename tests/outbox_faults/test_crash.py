"""kill -9 of the server: what a session heard QUEUED or SUCCESS for is
delivered, after a restart on the same outbox if need be; a message goes
to the API twice only if its delivery was under way at the kill, and then
with the same Idempotency-Key."""

import json
import random
import subprocess
import threading
import time
from collections import defaultdict

import pytest

from built_program import built_program
from flaky_api import FlakyApi
from outbox_support import (KEY, QUEUED_RESULT, Api, drained, kill_hard, outbox, queued,
                            wait_until)

ROUNDS = 3
STORM_SECONDS = 3
# The API answers, at once or taking its time, then goes down or resets
# its connections for a shorter while, over and over.
ANSWERING = ("ok", "slow=0.2")
FAILING = ("down", "reset")


def flap(api, stop, rng):
    while True:
        api.set_mode(rng.choice(ANSWERING))
        if stop.wait(rng.uniform(0.8, 1.5)):
            return
        api.set_mode(rng.choice(FAILING))
        stop.wait(rng.uniform(0.1, 0.4))


def storm(server, api, log, prefix):
    return subprocess.Popen(
        [built_program("FASTAGI_LOAD", "bench/fastagi/fastagi_load"),
         "--connect", "%s:%d" % server.address, "--url", api.url, "--token", "tok",
         "--threads", "1", "--concurrency", "32", "--rate", "250",
         "--duration", str(STORM_SECONDS), "--timeout", "30", "--id-prefix", prefix,
         "--log", str(log), "--json", "-"], stdout=subprocess.DEVNULL)


def heard(entry):
    """What the session's channel was told: SUCCESS, QUEUED, FAILURE or nothing."""
    if QUEUED_RESULT.fullmatch(entry["result"] or ""):
        return "QUEUED"
    return {"success": "SUCCESS", "failure": "FAILURE"}.get(entry["end"])


@pytest.mark.slow
def test_kill_9_during_a_storm_loses_nothing_committed(start_server, program, outbox_dir,
                                                       tmp_path):
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    sessions, starts, at_kill = [], [], []
    with FlakyApi(log_path=tmp_path / "api.jsonl") as api:
        stop_flapping = threading.Event()
        flapper = threading.Thread(target=flap, args=(api, stop_flapping, rng))
        flapper.start()
        try:
            for round in range(ROUNDS):
                starts.append(time.time())
                server = start_server("--retry-min", "1", "--retry-max", "2")
                log = tmp_path / ("sessions-%d.jsonl" % round)
                load = storm(server, api, log, "r%d-" % round)
                time.sleep(rng.uniform(0.5, STORM_SECONDS - 0.3))  # the kill's random moment
                kill_hard(server)
                assert load.wait(60) == 0
                sessions += [json.loads(line) for line in log.read_text().splitlines()]
                # What the outbox still held: among it, all that was under
                # way at the kill.
                at_kill.append({entry["msgqueueid"] for entry in outbox(program, outbox_dir)})
        finally:
            stop_flapping.set()
            flapper.join()
        starts.append(time.time())
        start_server("--retry-min", "1", "--retry-max", "2")
        drained(program, outbox_dir)

    requests = [json.loads(line) for line in (tmp_path / "api.jsonl").read_text().splitlines()]
    context = "seed %d, kills after the starts at %s" % (seed, starts)
    told = {entry["msgqueueid"]: heard(entry) for entry in sessions}
    assert "FAILURE" not in told.values(), context
    assert {"QUEUED", "SUCCESS"} <= set(told.values()), context

    keys, deliveries = defaultdict(set), defaultdict(list)
    for request in requests:
        keys[request["msgqueueid"]].add(request["key"])
        if request["mode"] in ("ok", "slow"):
            deliveries[request["msgqueueid"]].append(request["time"])
    for msgqueueid, its_keys in keys.items():
        assert len(its_keys) == 1 and KEY.fullmatch(next(iter(its_keys))), (msgqueueid, its_keys)
    lost = [m for m, what in told.items() if what in ("QUEUED", "SUCCESS") and not deliveries[m]]
    assert not lost, (context, lost[:10])

    def under_way_at_a_kill(msgqueueid, sent, again):
        # Sent by the server of some round, found in the outbox after that
        # round's kill, and sent again by a later server.
        return any(msgqueueid in at_kill[k] and sent < starts[k + 1] <= again
                   for k in range(ROUNDS))

    twice = {m: times for m, times in deliveries.items() if len(times) > 1}
    unexplained = {m: times for m, times in twice.items()
                   if not all(under_way_at_a_kill(m, sent, again)
                              for sent, again in zip(times, times[1:]))}
    assert not unexplained, (context, list(unexplained.items())[:5])


def test_a_server_started_on_a_backlog_delivers_it_unasked(start_server, program, outbox_dir):
    names = ["backlog-%d" % n for n in range(40)]
    with Api() as api:
        server = start_server("--retry-min", "1", "--retry-max", "2")
        for name in names:
            queued(server, api.url, name)
        # The API is back, but after the probe it hangs: the first 32 of
        # the backlog are in delivery when the server dies.
        api.status = 200
        api.hold(after=1)
        wait_until(lambda: sum(status == "held" for _, _, status in api.requests) == 32,
                   "32 deliveries under way")
        kill_hard(server)
        api.release()

        server = start_server("--retry-min", "1", "--retry-max", "2")
        drained(program, outbox_dir)
        assert server.stop() == (0, 0)
    assert sorted(api.delivered()) == sorted(names)
    keys = defaultdict(set)
    for msgqueueid, key, _ in api.requests:
        keys[msgqueueid].add(key)
    assert all(len(its_keys) == 1 for its_keys in keys.values()), keys
