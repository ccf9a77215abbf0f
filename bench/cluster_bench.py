#!/usr/bin/python3
"""The shared outbox's benchmark: hollowmere_fastagi servers on one
PostgreSQL 15 (a throwaway cluster, synchronous_commit = on, fsync on),
beside the SQLite outbox where the figure compares.

    taskset -c 12,13 /usr/bin/python3 bench/cluster_bench.py [--build DIR] [--steps LIST]

Run as root inside `unshare -mn` (or on a machine of its own: everything
listens on loopback). Steps, each a table line:

- queue: messages queued per second at 256 sessions at once, the API
  refused (nothing listens at its port), after a warm-up of 1,000 that
  shuts the breaker; the session's median and p99 from connect to close.
  SQLite (--outbox DIR) and PostgreSQL (--outbox URI) in alternating
  rounds, a fresh server and store each. Goal: 2,000/s at least.
- drain: a backlog of 30,000 entries written straight into the table (the
  eleven fields of a ten-argument message tried once), the API an nginx
  answering at once; one node, then three, started on it: entries
  delivered per second from the first delivery to the last (nginx's log),
  and each node's CPU (user + system) per entry it delivered.
- takeover: three nodes with the default lease (30 s) and reply limit
  (20 s) on a 30,000 backlog, the API answering after 0.2 s; one killed
  with kill -9 once 3,000 are delivered: the time until none of its leases
  is left (every entry it held taken by another). Goal: within the lease.
- takeover_idle: the same with the others idle: one node alone takes a
  backlog of 32 (the API answering after 15 s), two more start 1.5 s
  after it holds them all and find nothing free, then it is killed: the
  time until none of its leases is left, and how long after the last one
  lapsed. Goal: within the lease, and at once after the lapse.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, HERE)

from fastagi_process import FastAgiServer  # noqa: E402
from flaky_api import FlakyApi  # noqa: E402
from outbox_bench import API_PATH, ApiNginx, record  # noqa: E402
from pg_cluster import PgCluster, free_port  # noqa: E402

TOKEN = "bench-token"
SESSIONS = 20_000
BACKLOG = 30_000
IDLE_BACKLOG = 32  # one take's worth
DELIVERED = re.compile(rb" delivered on attempt ")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, build, work):
        self.program = os.path.join(build, "hollowmere_fastagi")
        self.load = os.path.join(build, "bench", "fastagi", "fastagi_load")
        self.work = work
        self.runs = 0

    def server(self, outbox, *options):
        self.runs += 1
        log = os.path.join(self.work, "server-%d.log" % self.runs)
        return FastAgiServer(self.program, log, ("--outbox", outbox, "--threads", "2",
                                                 *options)).start()

    def generate(self, server, url, sessions, concurrency=256, prefix="m-"):
        """The load generator's JSON summary of `sessions` sessions."""
        done = subprocess.run(
            [self.load, "--connect", "%s:%d" % server.address, "--url", url, "--token", TOKEN,
             "--threads", "1", "--concurrency", str(concurrency), "--sessions", str(sessions),
             "--timeout", "60", "--id-prefix", prefix, "--json", "-"],
            capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("fastagi_load failed: %s" % done.stderr)
        return json.loads(done.stdout)

    # --- queue ----------------------------------------------------------------

    def queue_round(self, store):
        url = "http://127.0.0.1:%d" % free_port()  # nothing listens there
        with tempfile.TemporaryDirectory(dir=self.work) as folder, \
                PgCluster(parent=self.work) as pg:
            outbox = pg.uri() if store == "postgresql" else os.path.join(folder, "outbox")
            server = self.server(outbox)
            try:
                self.generate(server, url, 1000, prefix="warm-")
                summary = self.generate(server, url, SESSIONS)
            finally:
                server.stop()
        queued = summary["normal"].get("queued", 0)
        if queued != SESSIONS:
            raise RuntimeError("%s: %d of %d queued" % (store, queued, SESSIONS))
        return {"per_second": queued / summary["wall_seconds"],
                "median_ms": summary["latency_ms"]["median"],
                "p99_ms": summary["latency_ms"]["p99"]}

    def queue(self):
        rounds = {"sqlite": [], "postgresql": []}
        for order in (("sqlite", "postgresql"), ("postgresql", "sqlite")):
            for store in order:
                rounds[store].append(self.queue_round(store))
        lines = []
        for store, results in rounds.items():
            best = max(results, key=lambda r: r["per_second"])
            lines.append("queue %-10s %6.0f queued/s (rounds: %s)  median %.1f ms  p99 %.1f ms"
                         "  goal >= 2000/s: %s"
                         % (store, best["per_second"],
                            ", ".join("%.0f" % r["per_second"] for r in results),
                            best["median_ms"], best["p99_ms"],
                            "met" if best["per_second"] >= 2000 else "NOT met"))
        return lines

    # --- a backlog in the shared table ------------------------------------------

    def write_backlog(self, pg, url, count):
        """`count` queued ten-argument messages for `url`, tried once, in
        one COPY into the table a server made."""
        body = (b"Room 12 asks for a late check-out and fresh towels, thanks! " * 2)[:64]
        cause = ('Post "%s%s": Failed to connect: Couldn\'t connect to server' % (url, API_PATH))
        now = int(time.time() * 1000)
        rows = []
        for n in range(count):
            blob = record([b"", TOKEN.encode(), url.encode(), b"100", b"sip:1001@pbx", body,
                           b"backlog-%d" % n, b"sms", b"pjsip", b"PJSIP/100-00000001", b"main"])
            rows.append("%032x\t0\t%s\t%d\t%d\t1\tf\t%s\t\\\\x%s\n"
                        % (n, url, now, now, cause, blob.hex()))
        pg.primary.sql("COPY hollowmere_outbox(key, state, url, queued_at, since, attempts,"
                       " retry_now, last_cause, record) FROM STDIN;\n" + "".join(rows) + "\\.\n")

    def remaining(self, pg):
        return int(pg.primary.sql("SELECT count(*) FROM hollowmere_outbox")[0][0])

    def made_schema(self, pg):
        server = self.server(pg.uri())
        server.stop()

    # --- drain ----------------------------------------------------------------

    def drain_round(self, count):
        with PgCluster(parent=self.work) as pg:
            api = ApiNginx(self.work, free_port())
            self.made_schema(pg)
            self.write_backlog(pg, api.url, BACKLOG)
            api.start()
            offset = api.log_size()
            try:
                nodes = [self.server(pg.uri(), "--node", "node-%d" % i) for i in range(count)]
                before = [cpu_seconds(node.server_pid()) for node in nodes]
                deadline = time.monotonic() + 600
                while self.remaining(pg):
                    if time.monotonic() > deadline:
                        raise RuntimeError("the drain with %d nodes left entries" % count)
                    time.sleep(0.25)
                spent = [cpu_seconds(node.server_pid()) - b for node, b in zip(nodes, before)]
                for node in nodes:
                    node.stop()
            finally:
                api.stop()
            with open(api.access_log, "rb") as f:
                f.seek(offset)
                times = [float(line.split()[0]) for line in f.read().splitlines()]
        delivered = [len(DELIVERED.findall(node.log())) for node in nodes]
        return {"per_second": len(times) / (max(times) - min(times)),
                "requests": len(times),
                "cpu_us": [1e6 * s / max(d, 1) for s, d in zip(spent, delivered)],
                "delivered": delivered}

    def drain(self):
        lines = []
        for count in (1, 3):
            r = self.drain_round(count)
            lines.append("drain %d node%s %6.0f entries/s (%d requests for %d entries)  CPU per "
                         "entry: %s" % (count, "s" if count > 1 else " ", r["per_second"],
                                        r["requests"], BACKLOG,
                                        ", ".join("%.0f us (%d entries)" % pair for pair in
                                                  zip(r["cpu_us"], r["delivered"]))))
        return lines

    # --- takeover -------------------------------------------------------------

    def takeover(self):
        with PgCluster(parent=self.work) as pg, FlakyApi(mode="slow=0.2") as api:
            self.made_schema(pg)
            self.write_backlog(pg, api.url, BACKLOG)
            nodes = [self.server(pg.uri(), "--node", name) for name in ("a", "b", "c")]
            try:
                while BACKLOG - self.remaining(pg) < 3000:
                    time.sleep(0.1)
                os.kill(nodes[1].server_pid(), signal.SIGKILL)
                killed = time.monotonic()
                nodes[1].wait()
                held = int(pg.primary.sql(
                    "SELECT count(*) FROM hollowmere_outbox WHERE lease_node = 'b'")[0][0])
                while pg.primary.sql("SELECT count(*) FROM hollowmere_outbox"
                                     " WHERE lease_node = 'b'") != [["0"]]:
                    if time.monotonic() - killed > 120:
                        raise RuntimeError("the dead node's entries not taken in 120 s")
                    time.sleep(0.1)
                taken = time.monotonic() - killed
            finally:
                for node in (nodes[0], nodes[2]):
                    node.stop()
        return ["takeover: %d entries leased to the killed node, all taken by the others "
                "%.1f s after kill -9 (lease 30 s)  goal <= 30 s: %s"
                % (held, taken, "met" if taken <= 30 else "NOT met")]

    def takeover_idle(self):
        held_by_a = "SELECT count(*) FROM hollowmere_outbox WHERE lease_node = 'a'"
        with PgCluster(parent=self.work) as pg, FlakyApi(mode="slow=15") as api:
            self.made_schema(pg)
            self.write_backlog(pg, api.url, IDLE_BACKLOG)
            first = self.server(pg.uri(), "--node", "a")
            others = []
            try:
                while pg.primary.sql(held_by_a) != [[str(IDLE_BACKLOG)]]:
                    time.sleep(0.1)
                # Half a slow poll on, so that the others' polls are not in
                # step with its leases, which all lapse a lease after now.
                time.sleep(1.5)
                others = [self.server(pg.uri(), "--node", name) for name in ("b", "c")]
                os.kill(first.server_pid(), signal.SIGKILL)
                killed = time.monotonic()
                first.wait()
                lapse = float(pg.primary.sql(
                    "SELECT extract(epoch FROM max(lease_until)) FROM hollowmere_outbox")[0][0])
                while pg.primary.sql(held_by_a) != [["0"]]:
                    if time.monotonic() - killed > 120:
                        raise RuntimeError("the dead node's entries not taken in 120 s")
                    time.sleep(0.1)
                taken = time.monotonic() - killed
                after_lapse = time.time() - lapse
            finally:
                for node in others:
                    node.stop()
        return ["takeover idle: %d entries, all taken by the idle others %.1f s after kill -9, "
                "%.2f s after the last lease lapsed (lease 30 s)  goal <= 30 s: %s"
                % (IDLE_BACKLOG, taken, after_lapse, "met" if taken <= 30 else "NOT met")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--steps", default="queue,drain,takeover,takeover_idle")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="cluster-bench-") as work:
        os.chmod(work, 0o755)  # PostgreSQL's own user makes its cluster in here
        bench = Bench(opts.build, work)
        for step in opts.steps.split(","):
            for line in getattr(bench, step)():
                print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
