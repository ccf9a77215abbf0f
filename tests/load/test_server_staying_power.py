"""The FastAGI server under load while its web application misbehaves, and
when it is stopped: every session ends with the outcome the API's answer
calls for, none hangs, none is lost, no message goes out twice. Bounded in
time and count; nothing here asserts a time."""

import json
import signal
import subprocess
import threading

from flaky_api import REFUSED, FlakyApi, check_deliveries


def start_load(program, address, api, log, *options):
    return subprocess.Popen([program, "--connect", address, "--url", api.url, "--token", "tok",
                             "--threads", "1", "--timeout", "60", "--json", "-",
                             "--log", str(log), *options], stdout=subprocess.PIPE)


def finish_load(proc, log):
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    sessions = [json.loads(line) for line in log.read_text().splitlines()]
    return json.loads(out), sessions


def assert_nothing_lost(summary, sessions, api, refused=REFUSED):
    normal = summary["normal"]
    assert normal["timeout"] == normal["hung"] == 0, summary
    assert len(sessions) == normal["started"]
    check = check_deliveries(api.requests, sessions, refused)
    assert (check["sent_twice"], check["lost"], check["wrong_outcome"]) == (0, 0, 0), check


def test_a_storm_of_api_faults_loses_nothing(load_program, fastagi_server, tmp_path):
    address = "%s:%d" % fastagi_server().address
    log = tmp_path / "sessions.jsonl"
    with FlakyApi() as api:
        load = start_load(load_program, address, api, log, "--concurrency", "32",
                          "--duration", "6")
        stop = threading.Event()
        for mode in ("ok", "slow=0.5", "reset", "error", "down", "ok"):
            api.set_mode(mode)
            stop.wait(1)
        summary, sessions = finish_load(load, log)
    assert_nothing_lost(summary, sessions, api)
    # Each fault showed up, so the storm really happened.
    assert {"ok", "slow", "reset", "error"} <= {mode for _, mode in api.requests}
    assert any(s["end"] == "failure" and "connect" in s["result"] for s in sessions)


def test_sigterm_finishes_sessions_under_way_and_refuses_new_ones(
        load_program, fastagi_server, tmp_path):
    server = fastagi_server()
    address = "%s:%d" % server.address
    log = tmp_path / "sessions.jsonl"
    with FlakyApi(mode="slow=0.5") as api:
        load = start_load(load_program, address, api, log, "--concurrency", "32",
                          "--duration", "4")
        threading.Event().wait(1.5)
        server.send_signal(signal.SIGTERM)
        assert server.wait(60) == 0, server.log()
        summary, sessions = finish_load(load, log)
    # A connection that arrives as the listening socket closes is reset by
    # the kernel before the server sees it.
    assert_nothing_lost(summary, sessions, api, REFUSED + ("reset", "no_result"))
    # Sessions were under way when it stopped, and later ones were refused.
    assert summary["normal"]["success"] > 0
    assert summary["normal"]["connect_error"] > 0
    assert all(s["end"] == "success" for s in sessions
               if s["msgqueueid"] in {m for m, _ in api.requests})
