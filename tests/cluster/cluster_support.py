"""What the cluster's cases share: nodes on one PostgreSQL outbox, storms of
sessions from the load generator, the API's log of what reached it, the
operators' view of the shared store, and nftables partitions."""

import json
import os
import re
import signal
import subprocess
from collections import defaultdict

import waiting
from built_program import built_program
from fastagi_process import FastAgiServer

# Short, so that a lapsed lease is seen within a test; the reply limit
# must stay below it.
LEASE = 3
REPLY_TIMEOUT = 1
NODE_OPTIONS = ("--lease", str(LEASE), "--reply-timeout", str(REPLY_TIMEOUT),
                "--retry-min", "1", "--retry-max", "2", "--answer", "when-kept",
                "--threads", "2")
# How long after its node's death another node has taken an entry: the
# lease, within which the others take up what a dead node held, and room
# for a busy machine.
TAKEN_WITHIN = LEASE + 4
# A second address of the database's own, on the namespace's loopback, for
# the node that a partition cuts off.
CUT_ADDRESS = "192.0.2.10"
QUEUED_RESULT = re.compile(r"(kept as|queued for redelivery as) outbox entry (\d+)\b.*", re.S)
KEY = re.compile(r"[0-9a-f]{32}")


def eventually(check, what, timeout=60):
    """waiting.eventually, with a cluster's slower steps in mind: a longer
    default, and a slower pace for checks that ask the database."""
    return waiting.eventually(check, what, timeout, every=0.05)


class Nodes:
    """The servers of one test, each `--outbox URI --node NAME` and the
    options above; each one still running at the end is stopped."""

    def __init__(self, tmp_path):
        self.program = built_program("HOLLOWMERE_FASTAGI", "hollowmere_fastagi")
        self.tmp_path = tmp_path
        self.started = []

    def start(self, name, uri, *options):
        node = FastAgiServer(self.program, self.tmp_path / ("node-%s.log" % name),
                             ("--outbox", uri, "--node", name, *NODE_OPTIONS, *options))
        node.name = name
        self.started.append(node)
        return node.start()

    def stop_all(self):
        for node in self.started:
            try:
                if node.proc.poll() is None:
                    node.stop()
            finally:
                node.kill()

    def tool(self, uri, *args):
        """`hollowmere_fastagi outbox --outbox URI ARGS...`; its output."""
        done = subprocess.run([self.program, "outbox", "--outbox", uri, *args],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def entries(self, uri, command="list"):
        """The entries `list --json` (or `dead --json`) shows, as dicts."""
        return [json.loads(line) for line in self.tool(uri, command, "--json").splitlines()]

    def leased_by(self, uri, name):
        """The msgqueueids of the entries whose lease `name` holds."""
        return {e["msgqueueid"] for e in self.entries(uri) if e.get("leased_to") == name}

    def drained(self, uri, timeout=120):
        eventually(lambda: not self.entries(uri), "the outbox drained", timeout)


def kill_hard(node):
    """kill -9 of the server itself, as a crash or the OOM killer would."""
    pid = node.server_pid()
    assert pid, node.log().decode(errors="replace")
    os.kill(pid, signal.SIGKILL)
    node.wait()


def storm(node, api_url, log, prefix, sessions=None, duration=None, concurrency=64, rate=0,
          timeout=30):
    """The load generator against `node`: started, not waited for."""
    argv = [built_program("FASTAGI_LOAD", "bench/fastagi/fastagi_load"),
            "--connect", "%s:%d" % node.address, "--url", api_url, "--token", "tok",
            "--threads", "2", "--concurrency", str(concurrency), "--timeout", str(timeout),
            "--id-prefix", prefix, "--log", str(log), "--json", "-"]
    if sessions:
        argv += ["--sessions", str(sessions)]
    if duration:
        argv += ["--duration", str(duration)]
    if rate:
        argv += ["--rate", str(rate)]
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sessions_of(load, log):
    """Waits for a storm to end; its sessions, one dict each."""
    assert load.wait(180) == 0
    return [json.loads(line) for line in log.read_text().splitlines()]


def heard(session):
    """What the session's channel was told: QUEUED, SUCCESS, FAILURE or how it ended."""
    if session["end"] == "queued":
        assert QUEUED_RESULT.fullmatch(session["result"] or ""), session
        return "QUEUED"
    return {"success": "SUCCESS", "failure": "FAILURE"}.get(session["end"], session["end"])


class Deliveries:
    """What reached the API, from FlakyApi's log: per msgqueueid, the
    times it was answered 200 and the Idempotency-Keys it came with."""

    def __init__(self, api_log):
        self.times, self.keys = defaultdict(list), defaultdict(set)
        for line in api_log.read_text().splitlines():
            request = json.loads(line)
            self.keys[request["msgqueueid"]].add(request["key"])
            if request["mode"] in ("ok", "slow"):
                self.times[request["msgqueueid"]].append(request["time"])

    def twice(self):
        return {m for m, times in self.times.items() if len(times) > 1}

    def assert_one_key_each(self):
        for msgqueueid, keys in self.keys.items():
            assert len(keys) == 1 and KEY.fullmatch(next(iter(keys))), (msgqueueid, keys)

    def assert_all_delivered(self, msgqueueids):
        lost = sorted(m for m in msgqueueids if not self.times.get(m))
        assert not lost, (len(lost), lost[:10])


class Partition:
    """An nftables drop of everything between this namespace's processes
    and `address`:`port` both ways, while in the `with` block."""

    TABLE = "hollowmere_cut"

    def __init__(self, address, port):
        self.address, self.port = address, port

    def _nft(self, *argv):
        subprocess.run(["nft", *argv], check=True, timeout=30, capture_output=True)

    def __enter__(self):
        self._nft("add", "table", "inet", self.TABLE)
        self._nft("add", "chain", "inet", self.TABLE, "out",
                  "{ type filter hook output priority 0 ; }")
        self._nft("add", "rule", "inet", self.TABLE, "out", "ip", "daddr", self.address,
                  "tcp", "dport", str(self.port), "drop")
        self._nft("add", "rule", "inet", self.TABLE, "out", "ip", "saddr", self.address,
                  "tcp", "sport", str(self.port), "drop")
        return self

    def __exit__(self, *exc):
        self._nft("delete", "table", "inet", self.TABLE)
