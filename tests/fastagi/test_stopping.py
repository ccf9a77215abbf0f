"""SIGTERM and SIGINT: the server stops listening first, lets the sessions
under way finish (up to --drain-timeout; a second signal cuts them at
once), then exits 0. No request is ever sent twice."""

import contextlib
import os
import re
import signal
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from fastagi_support import session, ten_args

SESSIONS = 3


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_sessions_under_way_finish_after_a_stop(start_server, held_api, number):
    # A loop of its own for each session: requests sent from one loop wait
    # for each other (test_load.py has that case).
    server = start_server("--threads", str(SESSIONS))
    with ThreadPoolExecutor(SESSIONS) as pool:
        runs = [pool.submit(session, server, ten_args(held_api.url, msgqueueid=str(n)),
                            "draining-%d" % n) for n in range(SESSIONS)]
        held_api.wait_for_requests(SESSIONS)
        server.send_signal(number)
        server.wait_for(rb"stopping: no longer listening; %d sessions under way, "
                        rb"given at most 30 s to finish\n" % SESSIONS)
        # A PBX with other servers moves on to them at once.
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(server.address, timeout=10).close()
        held_api.release()
        for n, run in enumerate(runs):
            assert run.result(60).variables == {
                "CHANNEL_RESULT": "SUCCESS", "RESULT": '{"status":"queued","id":"%d"}' % n}
    assert server.wait() == 0
    assert re.search(rb"stopped after %d sessions; 0 cut short\n$" % SESSIONS, server.log())
    assert sorted(held_api.ids) == [str(n) for n in range(SESSIONS)]


# The server's options, and the signals that stop it.
CUTS = {
    "drain timeout": (("--drain-timeout", "1"), [signal.SIGTERM]),
    "second signal": ((), [signal.SIGTERM, signal.SIGINT]),
}


@pytest.mark.parametrize("options, signals", CUTS.values(), ids=CUTS)
def test_session_still_under_way_is_cut_short(start_server, held_api, options, signals):
    server = start_server(*options)
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(session, server, ten_args(held_api.url), "cut")
        held_api.wait_for_requests(1)
        for number in signals:
            server.send_signal(number)
            server.wait_for(rb"stopping: ")
        assert server.wait() == 0
        # The host sees the connection close before any command.
        assert running.result(60).commands == []
    log = server.log()
    assert re.search(rb"\[cut\] session cut short: the drain timeout ended it before its "
                     rb"result was written\n", log)
    assert re.search(rb"stopped after 1 sessions; 1 cut short\n$", log)
    held_api.release()
    assert held_api.ids == ["7"]


def waiting_to_be_accepted(port):
    """How many connections the listening socket on `port` holds unaccepted."""
    done = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True,
                          text=True, timeout=30, check=True)
    return sum(int(line.split()[1]) for line in done.stdout.splitlines())


def stop_with_connections_waiting(server, api, round):
    """Stops the server while SESSIONS connections wait to be accepted, and
    returns what became of them (CHANNEL_RESULT or None for each)."""
    # Once a session has been served, the server handles SIGTERM.
    assert session(server, ten_args(api.url), "first").variables["CHANNEL_RESULT"] == "SUCCESS"
    pid = server.server_pid()
    # Stopped, the server accepts nothing, while the kernel still completes
    # the connections: for the host they are sessions under way.
    os.kill(pid, signal.SIGSTOP)
    try:
        with ThreadPoolExecutor(SESSIONS) as pool:
            runs = [pool.submit(session, server, ten_args(api.url),
                                "waiting-%d-%d" % (round, n)) for n in range(SESSIONS)]
            deadline = time.monotonic() + 30
            while waiting_to_be_accepted(server.port) < SESSIONS:
                assert time.monotonic() < deadline, "the connections never came"
                time.sleep(0.05)
            os.kill(pid, signal.SIGTERM)  # taken up as it runs again
            os.kill(pid, signal.SIGCONT)
            return [run.result(60).variables.get("CHANNEL_RESULT") for run in runs]
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGCONT)


# What the server does first once it runs again varies, so the stop is made
# over and over: a server that drops a connection now and then fails.
ROUNDS = 16


@pytest.mark.slow  # under memcheck, for the rounds (and its scheduling alters the odds)
def test_connections_waiting_to_be_accepted_at_a_stop_are_served(start_server, api):
    for round in range(ROUNDS):
        server = start_server()
        assert stop_with_connections_waiting(server, api, round) == ["SUCCESS"] * SESSIONS
        assert server.wait() == 0
        assert re.search(rb"stopped after %d sessions; 0 cut short\n$" % (SESSIONS + 1),
                         server.log())
