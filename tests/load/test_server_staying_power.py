"""The FastAGI server under load while its web application misbehaves, and
when it is stopped: every session ends with the outcome the API's answer
calls for, none hangs, none is lost, no message goes out twice. Bounded in
time and count; nothing here asserts a time."""

import json
import os
import socket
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


MIB = 1 << 20
# What 200 hostile connections may make the server hold at most: twice the
# 150 MiB measured. A block may be 1 MiB of bytes, and the longest the host
# can write, one argument of many lines, is held until the block's 10 s are
# up; a block of tiny distinct names, unbounded, cost 14 to 23 MB.
HOSTILE_CONNECTIONS = 200
PEAK_RSS_BOUND = 300 * MIB
# A sanitized server's memory carries shadow memory and a quarantine of what
# was freed, about three times as much for the same blocks.
if "ASAN_OPTIONS" in os.environ:
    PEAK_RSS_BOUND *= 3


def hostile_blocks():
    """1 MiB blocks that never end: one of many distinct tiny names, and one
    whose first argument holds the rest in lines of 1,000 bytes."""
    names = b"".join(b"n%d:\n" % i for i in range(MIB // 5))[:MIB - 100]
    argument = b"agi_network: yes\nagi_arg_1: " + (b"x" * 999 + b"\n") * (MIB // 1000 - 1)
    return [b"agi_network: yes\n" + names, argument]


def peak_rss(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


def test_hostile_blocks_cost_what_a_block_is_allowed(load_program, fastagi_server, tmp_path):
    server = fastagi_server("--max-sessions", "1000")
    pid = server.server_pid()
    address = "%s:%d" % server.address
    log = tmp_path / "sessions.jsonl"
    blocks = hostile_blocks()
    connections = []
    with FlakyApi() as api:
        load = start_load(load_program, address, api, log, "--concurrency", "4",
                          "--duration", "3")
        try:
            for n in range(HOSTILE_CONNECTIONS):
                sock = socket.create_connection(server.address, timeout=30)
                connections.append(sock)
                try:
                    sock.sendall(blocks[n % 2])
                except OSError:
                    pass  # refused mid-block: the server let it go
                # Stop at once past the bound: a server without one would
                # take gigabytes from a shared machine.
                assert peak_rss(pid) < PEAK_RSS_BOUND, "after %d connections" % (n + 1)
            summary, sessions = finish_load(load, log)
        finally:
            for sock in connections:
                sock.close()
    assert peak_rss(pid) < PEAK_RSS_BOUND
    assert_nothing_lost(summary, sessions, api)
    assert summary["normal"]["success"] == summary["normal"]["started"] > 0, summary
    assert b"the environment block has more than 256 names" in server.log()
