"""The load generator plays the AGI host's side of FastAGI faithfully, and
counts what came of each session."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from fastagi_double import FastAgiDouble

OK = b"200 result=1\n"
USAGE = (b"520-Invalid command syntax.  Proper usage follows:\n"
         b"Sets a variable to the current channel.\n"
         b"520 End of proper usage.\n")
HANGUP = b"HANGUP\n"
SUCCESS = [("command", b"SET VARIABLE CHANNEL_RESULT SUCCESS\n"),
           ("command", b"SET VARIABLE RESULT ok\n"), ("close",)]


def run_load(program, address, *options, timeout=60):
    """Runs the generator; returns (JSON summary, per-session log lines)."""
    out = subprocess.run([program, "--connect", address, "--url", "http://api.test/crm",
                          "--token", "tok-1", "--id-prefix", "p-", "--json", "-",
                          "--log", "/dev/stderr", *options],
                         capture_output=True, timeout=timeout, check=True)
    log = [json.loads(line) for line in out.stderr.splitlines() if line.startswith(b"{")]
    return json.loads(out.stdout), log


def expected_block(address, uniqueid, body):
    env = [("request", "agi://%s/hollowmere" % address), ("channel", "Message/ast_msg_queue"),
           ("language", "en"), ("type", "Message"), ("uniqueid", uniqueid),
           ("version", "20.0.0"), ("callerid", "100"), ("calleridname", "Front Desk"),
           ("callingpres", "0"), ("callingani2", "0"), ("callington", "0"),
           ("callingtns", "0"), ("dnid", "unknown"), ("rdnis", "unknown"),
           ("context", "sms"), ("extension", "1001"), ("priority", "1"),
           ("enhanced", "0.0"), ("accountcode", ""), ("threadid", "140000000000000")]
    args = ["tok-1", "http://api.test/crm", "100", "sip:1001@pbx", body, "p-0", "sms",
            "pjsip", "PJSIP/100-00000001", "main"]
    lines = [b"agi_network: yes\n", b"agi_network_script: hollowmere\n"]
    lines += [("agi_%s: %s\n" % pair).encode() for pair in env]
    lines += [("agi_arg_%d: %s\n" % (i, arg)).encode() for i, arg in enumerate(args, 1)]
    return lines + [b"\n"]


def test_block_and_replies_go_out_as_the_host_writes_them(load_program, tmp_path):
    trace = tmp_path / "trace"
    with FastAgiDouble(lambda _: SUCCESS) as double:
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=sendto,sendmsg,write,writev",
                        "-xx", "-s", "1000000", "-o", str(trace), load_program,
                        "--connect", double.address, "--url", "http://api.test/crm",
                        "--token", "tok-1", "--id-prefix", "p-", "--sessions", "1",
                        "--body-bytes", "300", "--body-lines", "--threads", "1"],
                       check=True, capture_output=True, timeout=60,
                       # A sanitized build's leak check cannot run under ptrace.
                       env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                                + ":detect_leaks=0"))
        conn = double.connections[0]
        assert conn.done.wait(10)

    body = re.search(rb"agi_arg_5: (.*?)\nagi_arg_6: ", conn.block, re.S).group(1)
    assert len(body) == 300 and b"\n\n" in body and not body.endswith(b"\n")
    uniqueid = re.search(rb"agi_uniqueid: (\d+\.0)\n", conn.block).group(1)
    lines = expected_block(double.address, uniqueid.decode(), body.decode())
    assert conn.block == b"".join(lines)
    assert conn.after == OK + OK + HANGUP

    # Every line, a body with line feeds included, in a write of its own.
    writes = [(m.group(1), bytes.fromhex(m.group(2).replace("\\x", "")))
              for m in re.finditer(r'(?:sendto|write)\((\d+), "((?:\\x[0-9a-f]{2})*)"',
                                   trace.read_text())]
    fd = next(fd for fd, data in writes if data.startswith(b"agi_network"))
    socket_writes = [data for f, data in writes if f == fd]
    assert socket_writes == lines + [OK, OK, HANGUP]


def test_commands_are_split_and_answered_as_the_host_does(load_program):
    long_line = b"SET VARIABLE RESULT " + b"a" * (8191 - 20) + b"SET VARIABLE RESULT injected\n"
    scripts = {
        "p-0": [("command", b"SET VARIABLE CHANNEL_RESULT SUCCESS\n"),
                ("command", b'SET VARIABLE RESULT "say \\"hi\\" to C:\\\\dir"\n'),
                ("command", b"SET VARIABLE RESULT hello world\n"), ("close",)],
        "p-1": [("command", b"SET VARIABLE CHANNEL_RESULT SUCCESS\n"),
                ("command", b'SET VARIABLE RESULT {"status":"queued"}\n'),
                ("command", long_line), ("close",)],
    }
    with FastAgiDouble(scripts.get) as double:
        summary, log = run_load(load_program, double.address, "--sessions", "2",
                                "--concurrency", "2")
    results = {entry["msgqueueid"]: entry["result"] for entry in log}
    # The 520 set nothing; the tail of the long line ran as a command of its own.
    assert results == {"p-0": 'say "hi" to C:\\dir', "p-1": "injected"}
    afters = sorted(c.after for c in double.connections)
    assert afters == sorted([OK + OK + USAGE + HANGUP, OK + OK + OK + OK + HANGUP])
    assert summary["normal"]["success"] == 2 and summary["rejected_commands"] == 1


@pytest.mark.parametrize("point, after", [
    ("after:0", HANGUP + OK + OK + HANGUP),
    ("before:1", HANGUP + OK + OK + HANGUP),
    ("before:2", OK + HANGUP + OK + HANGUP),
    ("after:2", OK + OK + HANGUP + HANGUP),
])
def test_hangup_is_written_where_asked(load_program, point, after):
    with FastAgiDouble(lambda _: SUCCESS) as double:
        summary, _ = run_load(load_program, double.address, "--sessions", "1",
                              "--hangup", point)
        assert double.connections[0].done.wait(10)
    assert double.connections[0].after == after
    assert summary["normal"]["success"] == 1


def test_every_way_a_session_ends_is_counted(load_program):
    def failure(text):
        return [("command", b"SET VARIABLE CHANNEL_RESULT FAILURE\n"),
                ("command", b'SET VARIABLE RESULT "%s"\n' % text), ("close",)]
    behaviours = [
        ("success", SUCCESS),
        ("failure", failure(b"Post: refused")),
        ("failure", failure(b"Post: timed out")),
        ("server_failure", [("command", b"failure\n"), ("hang",)]),
        ("no_result", [("close",)]),
        ("reset", [("command", b"SET VARIABLE CHANNEL_RESULT SUCCESS\n"), ("reset",)]),
        ("timeout", [("hang",)]),
    ]
    with FastAgiDouble(lambda id: behaviours[int(id[2:]) % 7][1]) as double:
        summary, log = run_load(load_program, double.address, "--sessions", "14",
                                "--concurrency", "7", "--threads", "2", "--timeout", "1.5")
    normal = summary["normal"]
    assert normal["started"] == 14
    for end in ("success", "server_failure", "no_result", "reset", "timeout"):
        assert normal[end] == 2, end
    assert normal["failure"] == 4
    assert summary["failure_results"] == {"Post: refused": 2, "Post: timed out": 2}
    assert summary["without_result"] == 6
    assert summary["latency_ms"]["count"] == 10
    # One log line per session, each ending as its server made it end.
    assert sorted(e["msgqueueid"] for e in log) == sorted("p-%d" % n for n in range(14))
    for entry in log:
        assert entry["end"] == behaviours[int(entry["msgqueueid"][2:]) % 7][0], entry


def test_misbehaving_kinds_mix_with_normal_sessions(load_program, standin):
    kinds = ["silent", "dribble", "long-line", "big-block", "abandon", "foreign"]
    options = ["--sessions", "80", "--concurrency", "8", "--rate", "400", "--timeout", "2",
               "--dribble-interval", "0.0005", "--foreign-source", "127.0.0.2"]
    for kind in kinds:
        options += ["--misbehave", kind + "=0.1"]
    summary, log = run_load(load_program, standin, *options)
    by_kind = summary["kinds"]
    assert set(by_kind) == set(kinds)
    assert summary["normal"]["started"] + sum(k["started"] for k in by_kind.values()) == 80
    assert summary["normal"]["success"] == summary["normal"]["started"] > 0
    assert by_kind["silent"]["timeout"] == by_kind["silent"]["started"]
    assert by_kind["abandon"]["abandoned"] == by_kind["abandon"]["started"]
    # The stand-in has no limits of its own and no allow list.
    for kind in ("dribble", "big-block", "foreign"):
        assert by_kind[kind]["success"] == by_kind[kind]["started"], kind
    long_line = by_kind["long-line"]
    assert long_line["reset"] + long_line["no_result"] == long_line["started"]
    assert len(log) == 80


def test_sessions_open_when_stopped_are_counted_as_hung(load_program, standin):
    proc = subprocess.Popen([load_program, "--connect", standin, "--url", "http://api.test",
                             "--token", "t", "--sessions", "5", "--concurrency", "5",
                             "--misbehave", "silent=1", "--json", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=10)
    assert proc.returncode == 0
    assert json.loads(out)["kinds"]["silent"]["hung"] == 5


def test_pbxs_run_their_messages_one_at_a_time_and_drop_past_500_waiting(load_program):
    # Messages come far faster than the double closes sessions: each PBX
    # runs one, queues 500 and drops the rest.
    with FastAgiDouble(lambda id: SUCCESS) as double:
        summary, log = run_load(load_program, double.address, "--sessions", "1100", "--pbxs",
                                "2", "--rate", "1000000", "--threads", "1")
        arrived = [int(re.search(rb"(?m)^agi_arg_6: p-(\d+)$", c.block).group(1))
                   for c in double.connections]
    normal = summary["normal"]
    assert normal["success"] == normal["started"] == len(log) == len(arrived)
    assert 1000 <= normal["started"] < 1100
    assert normal["started"] + summary["dropped"] == 1100
    # Messages go to the PBXs in turn, and each runs its own in order.
    for pbx in (0, 1):
        mine = [n for n in arrived if n % 2 == pbx]
        assert mine == sorted(mine)
