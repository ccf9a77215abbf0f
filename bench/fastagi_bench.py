#!/usr/bin/python3
"""The FastAGI server's speed, scale and staying power, in one run; started
by bench/fastagi.sh, which builds the programs and starts the local nginx.

Every run plays the AGI host's side with bench/fastagi/fastagi_load (or
bench/spawn_load.py for a process per message) and reads the server's
memory, CPU and descriptors from /proc. It prints the tables and the lines
that count what was lost, and leaves results.json and the logs in --out.
"""

import argparse
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

import outbox_bench  # noqa: E402
from fastagi_process import FastAgiServer  # noqa: E402
from flaky_api import REFUSED, check_deliveries  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
SOAK_SECONDS = float(os.environ.get("BENCH_SOAK_SECONDS", "600"))
SOAK_RATE = float(os.environ.get("BENCH_SOAK_RATE", "200"))
HOLD_DELAY = float(os.environ.get("BENCH_HOLD_DELAY", "2"))
HOLD_SESSIONS = int(os.environ.get("BENCH_HOLD_SESSIONS", "10000"))
CONCURRENCIES = (1, 16, 256, 4096)
SESSIONS = {1: 3000, 16: 6000, 256: 10000, 4096: 16000}
TOKEN = "bench-7f3c9a41e2"
# The outbox's steps: the compared runs' rounds (their order turned round
# each time), the backlog drained in a round and the new sessions/s beside
# it (about a tenth of the normal rate), and the backlog a start finds.
OUTBOX_ROUNDS = 4
DRAIN_BACKLOG = 30000
DRAIN_NEW_RATE = 400
START_BACKLOG = 100000
# Answering once kept: each run's seconds of sessions, and the most a
# backlog is waited for afterwards.
ANSWER_SECONDS = 5
ANSWER_DRAIN_LIMIT = 60
ANSWER_STEADY_RATE = 500


def sessions_for(base):
    return max(100, int(base * SCALE))


def entries_for(base):
    """An outbox's backlog, scaled as sessions are."""
    return max(1000, int(base * SCALE))


# --- reading the machine ----------------------------------------------------

def cpu_seconds(pid):
    """User and system time of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_seconds(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            pass
    return out


def memory_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Linux resets VmHWM to the current resident set on "5".
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def core_times():
    """(busy, total) jiffies of each core."""
    cores = []
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                values = [int(v) for v in line.split()[1:]]
                idle = values[3] + values[4]
                cores.append((sum(values) - idle, sum(values)))
    return cores


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connections_to(pid, ports):
    """Established TCP connections of a process to the given remote ports."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if fields[3] == "01" and remote_port in ports and fields[9] in inodes:
                    count += 1
    return count


def process_tree(pid):
    """pid and its children (nginx's master and workers)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- processes --------------------------------------------------------------

class Service:
    """A server process whose output goes to a log; ready once the log
    says "listening on"."""

    def __init__(self, name, argv, out, env=None):
        self.log = os.path.join(out, name + ".log")
        with open(self.log, "wb") as sink:
            self.proc = subprocess.Popen(argv, stdout=sink, stderr=subprocess.STDOUT,
                                         env=env or os.environ)
        deadline = time.monotonic() + 20
        while True:
            with open(self.log, "rb") as f:
                if b"listening on" in f.read():
                    break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start; see %s" % (name, self.log))
            time.sleep(0.05)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, number=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(number)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


class Server(FastAgiServer):
    """hollowmere_fastagi as the steps use it."""

    @property
    def pid(self):
        return self.server_pid()

    @property
    def text_address(self):
        return "%s:%d" % self.address


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.out = opts.out
        self.load_program = os.path.join(opts.build, "bench", "fastagi", "fastagi_load")
        self.env = dict(os.environ, SSL_CERT_FILE=os.path.join(opts.work, "ca.pem"), TZ="UTC")
        self.nginx = process_tree(opts.nginx_pid)
        self.access_log = os.path.join(opts.work, "access.log")
        self.urls = {"http": "http://127.0.0.1:%d" % opts.http_port,
                     "https": "https://127.0.0.1:%d" % opts.https_port}
        self.results = {}
        self.runs = 0

    def server(self, *options, name="server"):
        """A fresh hollowmere_fastagi on a free port."""
        return Server(os.path.join(self.opts.build, "hollowmere_fastagi"),
                      os.path.join(self.out, name + ".log"), options, env=self.env).start()

    def load(self, address, url, *options, log=False, background=False):
        """Runs the generator; returns its JSON summary (or, in the
        background, the process and a function that waits for it)."""
        self.runs += 1
        name = os.path.join(self.out, "load-%03d" % self.runs)
        argv = [self.load_program, "--connect", address, "--url", url, "--token", TOKEN,
                "--json", name + ".json", *options]
        if log:
            argv += ["--log", name + ".sessions.jsonl"]
        with open(name + ".txt", "wb") as sink:
            proc = subprocess.Popen(argv, stdout=sink, stderr=subprocess.STDOUT)

        def finish():
            if proc.wait() != 0:
                raise RuntimeError("the load generator failed; see %s.txt" % name)
            with open(name + ".json") as f:
                summary = json.load(f)
            if log:
                with open(name + ".sessions.jsonl") as f:
                    summary["sessions"] = [json.loads(line) for line in f]
            return summary
        return (proc, finish) if background else finish()

    # --- one measured step --------------------------------------------------

    def measured(self, server, run, nginx=None):
        """Runs `run` and adds what the machine did meanwhile; `nginx`: the
        API's processes, if not the shared nginx."""
        nginx = nginx or self.nginx
        if server:
            reset_peak(server.pid)
            server_cpu, threads = cpu_seconds(server.pid), thread_seconds(server.pid)
        nginx_cpu = sum(cpu_seconds(p) for p in nginx)
        cores = core_times()
        offset = os.path.getsize(self.access_log)
        figures = run()
        after = core_times()
        figures["cores_busy"] = [round(100 * (b1 - b0) / max(1, t1 - t0))
                                 for (b0, t0), (b1, t1) in zip(cores, after)]
        figures["nginx_cpu"] = sum(cpu_seconds(p) for p in nginx) - nginx_cpu
        if server:
            figures["server_cpu"] = cpu_seconds(server.pid) - server_cpu
            now = thread_seconds(server.pid)
            spent = sorted((now[t] - threads.get(t, 0) for t in now), reverse=True)
            figures["server_threads"] = [round(s, 2) for s in spent if s > 0.005]
            figures["server_hwm_kb"] = memory_kb(server.pid, "VmHWM")
        # What else kept the cores busy: other work on the machine.
        busy = sum(b1 - b0 for (b0, _), (b1, _) in zip(cores, after)) / TICK
        figures["other_cpu"] = busy - figures["nginx_cpu"] - figures.get("server_cpu", 0) - (
            figures.get("cpu_seconds", 0))
        figures["api_traffic"] = self.traffic(offset)
        return figures

    def traffic(self, offset):
        """How the requests of a step reached nginx."""
        with open(self.access_log, "rb") as f:
            f.seek(offset)
            lines = f.read().decode().splitlines()
        protocols = collections.Counter()
        connections = set()
        opened = most = 0
        for line in lines:
            fields = line.split()
            protocols[fields[1] + ("/" + fields[2] if fields[2] != "-" else "")] += 1
            connections.add(fields[-2])
            opened += fields[-1] == "1"
            most = max(most, int(fields[-1]))
        return {"requests": len(lines), "connections": len(connections),
                "connections_opened": opened, "most_requests_on_one": most,
                "protocols": dict(protocols)}

    # --- the steps ------------------------------------------------------------

    def metrics_cost(self):
        """CPU per message at concurrency 256 over http, without and with
        --metrics while a scraper asks every second; the two alternate, so
        that drift in the machine falls on both."""
        rows = {"without": [], "with": []}
        n = sessions_for(SESSIONS[256])
        # Four rounds, the order turned round each time, so that whatever
        # drifts in the machine during a round falls on both alike.
        for round in range(4):
            for kind in ("without", "with")[::1 if round % 2 == 0 else -1]:
                print("== metrics cost, round %d, %s --metrics" % (round + 1, kind), flush=True)
                port = free_port()
                options = ("--metrics", "127.0.0.1:%d" % port) if kind == "with" else ()
                server = self.server(*options, name="metrics-%s-%d" % (kind, round))
                self.load(server.text_address, self.urls["http"], "--concurrency", "256",
                          "--sessions", str(n // 20))
                stop = threading.Event()

                def scrape():
                    while not stop.wait(1):
                        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
                                      b"Connection: close\r\n\r\n")
                            while s.recv(65536):
                                pass
                scraper = threading.Thread(target=scrape, daemon=True)
                if kind == "with":
                    scraper.start()
                figures = self.measured(server, lambda: self.load(
                    server.text_address, self.urls["http"], "--concurrency", "256",
                    "--sessions", str(n)))
                stop.set()
                if kind == "with":
                    scraper.join(15)
                figures["cpu_us_per_message"] = 1e6 * figures["server_cpu"] / n
                rows[kind].append(figures)
                server.stop()
        self.results["metrics_cost"] = rows
        return rows

    def profile_cost(self):
        """Profile sessions, which pass no arguments and fetch the message
        from the channel in one more round trip, beside ten-argument ones,
        at concurrency 1 and 256 over http, against one server that has
        the profile; the two forms alternate, so that drift in the machine
        falls on both."""
        token = os.path.join(self.out, "profile-token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(TOKEN + "\n")
        config = os.path.join(self.out, "profiles.conf")
        # channel and branch as the ten-argument sessions pass them, so that
        # both forms post the same form.
        with open(config, "w") as f:
            f.write("[bench]\nurl = %s\ntoken-file = %s\nchannel = pjsip\nbranch = main\n"
                    % (self.urls["http"], token))
        forms = {"arguments": (), "profile": ("--profile", "bench")}
        server = self.server("--config", config, name="server_profile")
        rows = {}
        for c in (1, 256):
            n = sessions_for(SESSIONS[c])
            runs = rows["http/%d" % c] = {form: [] for form in forms}
            for form, options in forms.items():
                self.load(server.text_address, self.urls["http"], "--concurrency", str(c),
                          "--sessions", str(max(c, n // 20)), *options)
            # The order turned round each round, as for metrics_cost.
            for round in range(4):
                for form, options in list(forms.items())[::1 if round % 2 == 0 else -1]:
                    print("== profile cost, concurrency %d, round %d, %s" % (c, round + 1, form),
                          flush=True)
                    figures = self.measured(server, lambda: self.load(
                        server.text_address, self.urls["http"], "--concurrency", str(c),
                        "--sessions", str(n), *options))
                    figures["cpu_us_per_message"] = 1e6 * figures["server_cpu"] / n
                    runs[form].append(figures)
        server.stop()
        self.results["profile_cost"] = rows
        return rows

    # --- the outbox (--outbox DIR) ------------------------------------------------

    def fresh_outbox(self, name):
        path = os.path.join(self.opts.work, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def outbox_queue(self):
        """The API down (nothing listens at its port), 256 sessions at
        once: every message is committed and synced before its session
        hears QUEUED. After the first refused attempt the destination is
        known to be down and messages are queued at once, without an
        attempt, until a probe is due: a warm-up shuts the breaker, so that
        this is the regime measured (the line counts the exceptions)."""
        n = sessions_for(20000)
        warm_up = max(256, n // 20)
        down = "http://127.0.0.1:%d" % free_port()
        rows = []
        for round in range(3):
            print("== outbox queue, round %d: the API down, concurrency 256" % (round + 1),
                  flush=True)
            outbox = self.fresh_outbox("outbox-queue")
            server = self.server("--outbox", outbox, name="outbox-queue-%d" % round)
            self.load(server.text_address, down, "--concurrency", "256",
                      "--sessions", str(warm_up), "--id-prefix", "warm-")
            syncs = outbox_bench.count_syncs(server.pid)
            figures = self.measured(server, lambda: self.load(
                server.text_address, down, "--concurrency", "256", "--sessions", str(n),
                log=True))
            figures["syncs"] = outbox_bench.syncs_counted(syncs)
            figures["by_breaker"] = sum("not sent: the API at" in (s["result"] or "")
                                        for s in figures.pop("sessions"))
            server.stop()
            figures["entries_kept"] = outbox_bench.queued_entries(outbox) - warm_up
            figures["queued_per_second"] = figures["normal"]["queued"] / figures["wall_seconds"]
            figures["cpu_us_per_message"] = 1e6 * figures["server_cpu"] / n
            rows.append(figures)
        self.results["outbox_queue"] = rows
        return rows

    def outbox_drain(self):
        """The backlog's drain rate against the normal delivery rate (256
        sessions at once, the API healthy, the outbox empty), in
        alternating order round by round, as for metrics_cost."""
        api = outbox_bench.ApiNginx(self.opts.work, free_port())
        api.start()
        rows = {"normal": [], "drain": []}
        try:
            for round in range(OUTBOX_ROUNDS):
                for kind in ("normal", "drain")[::1 if round % 2 == 0 else -1]:
                    print("== outbox drain, round %d, %s" % (round + 1, kind), flush=True)
                    outbox = self.fresh_outbox("outbox-drain")
                    name = "outbox-%s-%d" % (kind, round)
                    step = self.normal_delivery if kind == "normal" else self.drain
                    rows[kind].append(step(api, outbox, name))
        finally:
            api.stop()
        self.results["outbox_drain"] = rows
        return rows

    def normal_delivery(self, api, outbox, name):
        n = sessions_for(10000)
        server = self.server("--outbox", outbox, name=name)
        self.load(server.text_address, api.url, "--concurrency", "256",
                  "--sessions", str(max(256, n // 20)), "--id-prefix", "warm-")
        figures = self.measured(server, lambda: self.load(
            server.text_address, api.url, "--concurrency", "256", "--sessions", str(n)),
            nginx=api.pids())
        # What the drain's new sessions would take without a backlog.
        figures["alone"] = self.load(server.text_address, api.url, "--rate", str(DRAIN_NEW_RATE),
                                     "--concurrency", "256", "--duration", "3")
        server.stop()
        return figures

    def drain(self, api, outbox, name):
        """A backlog written while the server is stopped and the API down;
        the server started finds the API down; then the API comes back, and
        from the first delivery (the probe) new sessions come at
        DRAIN_NEW_RATE until the backlog has drained."""
        backlog = entries_for(DRAIN_BACKLOG)
        api.stop()
        self.server("--outbox", outbox, name=name + "-made").stop()
        outbox_bench.write_backlog(outbox, backlog, api.url, TOKEN)
        server = self.server("--outbox", outbox, name=name)
        server.wait_for(rb"is failing: ", 30)
        deliveries = outbox_bench.Deliveries(server.log_path)
        api_log = api.log_size()
        api.start()
        back = time.monotonic()
        if deliveries.wait_for(1, 300) is None:
            raise RuntimeError("nothing delivered within 300 s of the API's return; see %s"
                               % server.log_path)
        waited = deliveries.first_at - back
        done = threading.Event()
        slices = []

        def new_messages():
            # Runs of a second each, until the backlog has drained, so that
            # they end with it.
            while not done.is_set():
                slices.append(self.load(
                    server.text_address, api.url, "--rate", str(DRAIN_NEW_RATE),
                    "--concurrency", "256", "--duration", "1",
                    "--id-prefix", "new-%d-" % len(slices), log=True))

        def run():
            sender = threading.Thread(target=new_messages)
            sender.start()
            end = deliveries.wait_for(backlog, 900)
            done.set()
            sender.join()
            if end is None:
                raise RuntimeError("the backlog did not drain within 900 s; see %s"
                                   % server.log_path)
            # The probe's delivery opened the drain; the rest is its pace.
            seconds = end - deliveries.first_at
            return {"drain_seconds": seconds, "drain_per_second": (backlog - 1) / seconds,
                    "cpu_seconds": sum(piece["cpu_seconds"] for piece in slices)}
        figures = self.measured(server, run, nginx=api.pids())
        deliveries.close()
        server.stop()
        sessions = [s for piece in slices for s in piece.pop("sessions")]
        latencies = [s["latency_ms"] for s in sessions]
        requests, keys = api.requests_since(api_log)
        figures.update({
            "backlog": backlog, "wait_for_probe_s": waited,
            "left": outbox_bench.queued_entries(outbox),
            "api_requests": requests, "sent_twice": requests - keys,
            "new": {"sessions": len(sessions),
                    "ends": dict(collections.Counter(s["end"] for s in sessions)),
                    "median_ms": median(latencies), "p99_ms": rank(latencies, 0.99),
                    "max_ms": max(latencies)}})
        return figures

    def timed_start(self, outbox, name):
        """The server started on `outbox`, timed to its first accepted
        connection: (process, seconds, log)."""
        port = free_port()
        log = os.path.join(self.out, name + ".log")
        started = time.monotonic()
        with open(log, "wb") as sink:
            proc = subprocess.Popen([os.path.join(self.opts.build, "hollowmere_fastagi"),
                                     "--listen", "127.0.0.1:%d" % port, "--outbox", outbox],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=sink, env=self.env)
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5):
                    return proc, time.monotonic() - started, log
            except OSError:
                if proc.poll() is not None or time.monotonic() - started > 60:
                    proc.kill()
                    raise RuntimeError("the server did not start; see %s" % log)
                time.sleep(0.001)

    def outbox_start(self):
        """START_BACKLOG messages queued: the time from start to the first
        accepted connection, with the outbox's files out of the page cache
        (as after a reboot) and in it, and the peak memory: over 10 s with
        the API down (the server finds it down and keeps probing), and with
        it up until the whole backlog is delivered."""
        backlog = entries_for(START_BACKLOG)
        api = outbox_bench.ApiNginx(self.opts.work, free_port())
        outbox = self.fresh_outbox("outbox-start")
        self.server("--outbox", outbox, name="outbox-start-made").stop()
        print("== outbox start: %d entries written" % backlog, flush=True)
        outbox_bench.write_backlog(outbox, backlog, api.url, TOKEN)
        rows = {"backlog": backlog, "down": []}
        for round in range(OUTBOX_ROUNDS):
            cold = round % 2 == 0
            print("== outbox start, round %d, the API down, the outbox %s the page cache"
                  % (round + 1, "out of" if cold else "in"), flush=True)
            if cold:
                outbox_bench.evict(outbox)
            proc, seconds, _ = self.timed_start(outbox, "outbox-start-%d" % round)
            time.sleep(10)
            rows["down"].append({"cold": cold, "listening_s": seconds,
                                 "hwm_kb": memory_kb(proc.pid, "VmHWM")})
            proc.terminate()
            proc.wait(60)
        print("== outbox start, the API up, until the backlog is delivered", flush=True)
        outbox_bench.evict(outbox)
        api.start()
        try:
            proc, seconds, log = self.timed_start(outbox, "outbox-start-up")
            deliveries = outbox_bench.Deliveries(log, from_start=True)
            end = deliveries.wait_for(backlog, 900)
            rows["up"] = {"listening_s": seconds, "hwm_kb": memory_kb(proc.pid, "VmHWM"),
                          "drain_seconds": end - deliveries.first_at if end else None}
            deliveries.close()
            proc.terminate()
            proc.wait(60)
        finally:
            api.stop()
        rows["up"]["left"] = outbox_bench.queued_entries(outbox)
        self.results["outbox_start"] = rows
        return rows

    def outbox_cost(self):
        """Server CPU per message at 256 over http with the API healthy,
        without and with --outbox (an empty one), in alternating order."""
        rows = {"without": [], "with": []}
        # Runs of 2 s (10,000 messages) moved by up to 10 % from round to
        # round even on a quiet machine; runs of 8 s by 2 to 4 %.
        n = sessions_for(4 * SESSIONS[256])
        for round in range(OUTBOX_ROUNDS):
            for kind in ("without", "with")[::1 if round % 2 == 0 else -1]:
                print("== outbox cost, round %d, %s --outbox" % (round + 1, kind), flush=True)
                options = ("--outbox", self.fresh_outbox("outbox-cost")) if kind == "with" else ()
                server = self.server(*options, name="outbox-cost-%s-%d" % (kind, round))
                self.load(server.text_address, self.urls["http"], "--concurrency", "256",
                          "--sessions", str(n // 20))
                figures = self.measured(server, lambda: self.load(
                    server.text_address, self.urls["http"], "--concurrency", "256",
                    "--sessions", str(n)))
                figures["cpu_us_per_message"] = 1e6 * figures["server_cpu"] / n
                rows[kind].append(figures)
                server.stop()
        # CPU time moves with whatever else the machine does; instructions
        # don't.
        rows["instructions"] = {
            kind: self.instructions_per_message(options, kind)
            for kind, options in (("without", ()),
                                  ("with", ("--outbox", self.fresh_outbox("outbox-cost"))))}
        self.results["outbox_cost"] = rows
        return rows

    def flaky_api(self, name, mode):
        """tools/flaky_api.py in `mode` on a port of its own: the Service
        and its URL."""
        api = Service(name, [sys.executable, os.path.join(os.path.dirname(HERE), "tools",
                                                          "flaky_api.py"),
                             "--schedule", "%s:0" % mode], self.out)
        port = int(open(api.log).read().split("listening on 127.0.0.1:")[1].split()[0])
        return api, "http://127.0.0.1:%d" % port

    def answer_kept(self):
        """PBXs as Asterisk runs messages, one at a time each: messages/s
        and each step's time to its answer, answering once kept and when
        delivered, with the API at once (nginx), at 50 ms and at 2 s; the
        outbox's backlog watched meanwhile (its peak), and then how long
        it takes to be delivered."""
        rows = []
        apis = [("at once", None, self.urls["http"])]
        for label, mode in (("50 ms", "slow=0.05"), ("2 s", "slow=2")):
            api, url = self.flaky_api("answer_api_" + mode.replace("=", "_"), mode)
            apis.append((label, api, url))
        for label, api, url in apis:
            for pbxs in (1, 16):
                for answer in ("when-kept", "when-delivered"):
                    print("== answer %s, the API %s, %d PBX%s" % (
                        answer, label, pbxs, "s" if pbxs > 1 else ""), flush=True)
                    rows.append(self.answer_run(label, url, answer, pbxs))
            if label == "50 ms":
                # At a steady rate within what 32 requests in flight carry
                # (640/s at 50 ms), the delivery keeps up: the backlog stays
                # small.
                print("== answer when-kept, the API 50 ms, 1 PBX at %d/s" % ANSWER_STEADY_RATE,
                      flush=True)
                rows.append(self.answer_run(label, url, "when-kept", 1, ANSWER_STEADY_RATE))
        for _, api, _ in apis:
            if api:
                api.stop(signal.SIGINT)
        self.results["answer_kept"] = rows
        return rows

    def answer_run(self, label, url, answer, pbxs, rate=0):
        outbox = self.fresh_outbox("answer-kept")
        server = self.server("--outbox", outbox, "--answer", answer,
                             name="answer-%s-%s-%d" % (answer, label.replace(" ", ""), pbxs))
        # A slow API gives today's behaviour a message or two a second: a
        # longer run for it, so that there is something to count.
        seconds = max(2.0, ANSWER_SECONDS * SCALE) * (3 if answer == "when-delivered" and
                                                      label == "2 s" else 1)
        peak = {"entries": 0}
        done = threading.Event()

        def watch():
            while not done.wait(0.05):
                peak["entries"] = max(peak["entries"], outbox_bench.queued_entries(outbox))
        watcher = threading.Thread(target=watch)
        watcher.start()
        figures = self.measured(server, lambda: self.load(
            server.text_address, url, "--pbxs", str(pbxs), "--duration", "%g" % seconds,
            "--timeout", "30", *(("--rate", str(rate)) if rate else ())))
        ended = time.monotonic()
        # What the sessions left for the delivery, within a bound: at 2 s an
        # answer the API takes 16 of them a second.
        left = outbox_bench.queued_entries(outbox)
        while left and time.monotonic() - ended < ANSWER_DRAIN_LIMIT:
            time.sleep(0.05)
            left = outbox_bench.queued_entries(outbox)
        done.set()
        watcher.join()
        server.stop()
        normal = figures["normal"]
        figures.update(api=label, answer=answer, pbxs=pbxs, offered=rate,
                       backlog_peak=peak["entries"],
                       drain_seconds=None if left else time.monotonic() - ended, left=left,
                       answered_per_second=(normal["success"] + normal["queued"]) /
                       figures["wall_seconds"])
        return figures

    def answer_cost(self):
        """Server CPU per message at 256 over http with the API healthy,
        both with an outbox, answering when delivered (today's way) and
        once kept, in alternating order; then instructions per message."""
        rows = {"when-delivered": [], "when-kept": []}
        n = sessions_for(4 * SESSIONS[256])
        for round in range(OUTBOX_ROUNDS):
            for answer in ("when-delivered", "when-kept")[::1 if round % 2 == 0 else -1]:
                print("== answer cost, round %d, %s" % (round + 1, answer), flush=True)
                outbox = self.fresh_outbox("answer-cost")
                server = self.server("--outbox", outbox, "--answer", answer,
                                     name="answer-cost-%s-%d" % (answer, round))
                self.load(server.text_address, self.urls["http"], "--concurrency", "256",
                          "--sessions", str(n // 20))
                self.settle(outbox)
                start = cpu_seconds(server.pid)
                figures = self.measured(server, lambda: self.load(
                    server.text_address, self.urls["http"], "--concurrency", "256",
                    "--sessions", str(n)))
                # The delivery of what was kept is the message's cost too.
                self.settle(outbox)
                figures["server_cpu"] = cpu_seconds(server.pid) - start
                figures["left"] = outbox_bench.queued_entries(outbox)
                figures["cpu_us_per_message"] = 1e6 * figures["server_cpu"] / n
                rows[answer].append(figures)
                server.stop()
        rows["instructions"] = {
            answer: self.instructions_per_message(
                ("--outbox", self.fresh_outbox("answer-cost"), "--answer", answer), answer,
                settled=lambda: not outbox_bench.queued_entries(
                    os.path.join(self.opts.work, "answer-cost")))
            for answer in ("when-delivered", "when-kept")}
        self.results["answer_cost"] = rows
        return rows

    @staticmethod
    def settle(outbox):
        """Waits, within a bound, until the outbox has delivered what it
        held."""
        deadline = time.monotonic() + ANSWER_DRAIN_LIMIT
        while outbox_bench.queued_entries(outbox) and time.monotonic() < deadline:
            time.sleep(0.02)

    def instructions_per_message(self, options, name, settled=None):
        """The server's instructions (user space, callgrind) per message at
        concurrency 16 over http: the difference between a run of 2,500
        messages and one of 500, so that start and stop fall out. With
        `settled`, the server is stopped only once it says so (or after
        a minute)."""
        print("== outbox cost, instructions, %s --outbox" % name, flush=True)
        counts = {}
        for n in (500, 2500):
            grind = os.path.join(self.out, "callgrind.outbox-%s-%d" % (name, n))
            server = Server(os.path.join(self.opts.build, "hollowmere_fastagi"), grind + ".log",
                            ("--threads", "1", *options), env=self.env,
                            launcher=("valgrind", "--tool=callgrind",
                                      "--callgrind-out-file=" + grind)).start()
            summary = self.load(server.text_address, self.urls["http"], "--concurrency", "16",
                                "--sessions", str(n))
            deadline = time.monotonic() + 60
            while settled and not settled() and time.monotonic() < deadline:
                time.sleep(0.05)
            server.stop()
            if summary["normal"]["success"] + summary["normal"]["queued"] != n:
                return None
            with open(grind) as f:
                counts[n] = next(int(line.split()[1]) for line in f
                                 if line.startswith("summary:"))
        return (counts[2500] - counts[500]) / 2000

    def ceiling(self):
        print("== the generator's ceiling, against a stand-in server that answers at once",
              flush=True)
        port = free_port()
        standin = Service("standin", [os.path.join(self.opts.build, "bench", "fastagi",
                                                   "fastagi_standin"),
                                      "--listen", "127.0.0.1:%d" % port], self.out)
        rows = {}
        for c in CONCURRENCIES:
            rows[c] = self.load("127.0.0.1:%d" % port, "http://unused.invalid",
                                "--concurrency", str(c), "--sessions",
                                str(sessions_for(SESSIONS[c])))
        standin.stop()
        self.results["ceiling"] = rows
        return rows

    def server_steps(self):
        rows = {}
        for scheme in ("http", "https"):
            for c in CONCURRENCIES:
                print("== hollowmere_fastagi, %s, concurrency %d" % (scheme, c), flush=True)
                # A server of its own for each step, so that its peak memory
                # is that step's.
                server = self.server()
                idle = memory_kb(server.pid, "VmRSS")
                n = sessions_for(SESSIONS[c])
                # Connections to the web application, TLS sessions and the
                # server's own buffers warm first, as on a running system.
                self.load(server.text_address, self.urls[scheme], "--concurrency", str(c),
                          "--sessions", str(max(c, n // 20)))
                rows["%s/%d" % (scheme, c)] = figures = self.measured(server, lambda: self.load(
                    server.text_address, self.urls[scheme], "--concurrency", str(c),
                    "--sessions", str(n)))
                figures["server_idle_rss_kb"] = idle
                server.stop()
        self.results["server"] = rows
        return rows

    def spawn_steps(self):
        rows = {}
        program = os.path.join(self.opts.build, "hollowmere_agi")
        for scheme in ("http", "https"):
            for c, n in ((1, 150), (16, 400)):
                print("== hollowmere_agi, a process per message, %s, concurrency %d"
                      % (scheme, c), flush=True)

                def run():
                    out = subprocess.run(
                        [sys.executable, os.path.join(HERE, "spawn_load.py"), "--program",
                         program, "--url", self.urls[scheme], "--token", TOKEN,
                         "--concurrency", str(c), "--sessions", str(sessions_for(n))],
                        env=self.env, check=True, capture_output=True)
                    return json.loads(out.stdout)
                rows["%s/%d" % (scheme, c)] = self.measured(None, run)
        self.results["spawn"] = rows
        return rows

    def python_steps(self):
        rows = {}
        port = free_port()
        script = Service("python_fastagi", [sys.executable, os.path.join(HERE, "python_fastagi.py"),
                                            "--listen", "127.0.0.1:%d" % port], self.out, self.env)
        for scheme in ("http", "https"):
            for c, n in ((1, 1500), (16, 3000)):
                print("== Python FastAGI script, %s, concurrency %d" % (scheme, c), flush=True)
                address = "127.0.0.1:%d" % port
                self.load(address, self.urls[scheme], "--concurrency", str(c), "--sessions", "100")
                rows["%s/%d" % (scheme, c)] = self.measured(script, lambda: self.load(
                    address, self.urls[scheme], "--concurrency", str(c),
                    "--sessions", str(sessions_for(n))))
        script.stop()
        self.results["python"] = rows
        return rows

    def hold(self):
        """Many sessions at once, each waiting for an API that answers late."""
        print("== %d sessions at once, the API answering after %g s (https, through nginx)"
              % (HOLD_SESSIONS, HOLD_DELAY), flush=True)
        api = Service("hold_api", [sys.executable, os.path.join(os.path.dirname(HERE), "tools",
                                                                "flaky_api.py"),
                                   "--port", str(self.opts.upstream_port),
                                   "--schedule", "slow=%g:0" % HOLD_DELAY], self.out)
        # Each session needs its AGI socket; over HTTP/2 the requests share
        # a few connections, so the limit is raised past the default sizing
        # of two descriptors a session.
        server = self.server("--max-sessions", str(HOLD_SESSIONS), name="server_hold")
        peak = {"fds": 0}
        done = threading.Event()

        def watch():
            while not done.wait(0.1):
                peak["fds"] = max(peak["fds"], descriptors(server.pid))
        watcher = threading.Thread(target=watch)
        base_fds = descriptors(server.pid)
        watcher.start()
        # Started over one second, well within the API's delay, so that all
        # are open at once: started in the same instant, they would overflow
        # the kernel's accept queue (somaxconn, 4,096 here), and a connection
        # whose SYN is dropped twice misses the host's 2 s connect limit,
        # which says more of the kernel than of the server.
        figures = self.measured(server, lambda: self.load(
            server.text_address, self.urls["https"] + "/upstream", "--concurrency",
            str(HOLD_SESSIONS), "--sessions", str(HOLD_SESSIONS), "--rate", str(HOLD_SESSIONS),
            "--timeout", "120"))
        done.set()
        watcher.join()
        figures["peak_open_descriptors"] = peak["fds"] - base_fds
        server.stop()
        api.stop(signal.SIGINT)
        with open(api.log) as f:
            figures["api"] = json.loads(f.read().strip().splitlines()[-1])
        self.results["hold"] = figures
        return figures

    def storm(self):
        print("== storm: the API slow, resetting, answering 500, down and back, "
              "256 sessions running", flush=True)
        server = self.server(name="server_storm")
        idle = memory_kb(server.pid, "VmRSS")
        api_log = os.path.join(self.out, "storm_api.jsonl")
        api = Service("storm_api", [sys.executable, os.path.join(os.path.dirname(HERE), "tools",
                                                                 "flaky_api.py"),
                                    "--log", api_log, "--schedule",
                                    "ok:5,slow=2:5,reset:5,error:5,down:5,ok:5"], self.out)
        port = int(open(api.log).read().split("listening on 127.0.0.1:")[1].split()[0])
        figures = self.measured(server, lambda: self.load(
            server.text_address, "http://127.0.0.1:%d" % port, "--concurrency", "256",
            "--duration", "30", "--timeout", "60", log=True))
        api.stop(signal.SIGINT)
        time.sleep(5)  # idle again: connections to the gone API time out or close
        figures["rss_kb"] = {"idle": idle, "after": memory_kb(server.pid, "VmRSS")}
        server.stop()
        figures["check"] = self.deliveries(api_log, figures.pop("sessions"))
        self.results["storm"] = figures
        return figures

    @staticmethod
    def deliveries(api_log, sessions, refused=REFUSED):
        with open(api_log) as f:
            received = [(r["msgqueueid"], r["mode"]) for r in map(json.loads, f)]
        check = check_deliveries(received, sessions, refused)
        check["api_requests"] = len(received)
        return check

    def misbehaving(self):
        print("== misbehaving clients among well-behaved ones", flush=True)
        # 127.0.0.2 is outside the allow list here, for the foreign kind.
        server = self.server("--allow", "127.0.0.1/32", name="server_misbehaving")
        url = self.urls["http"]
        # A steady rate below the server's ceiling, so that latency is the
        # time a message takes rather than its wait in a queue.
        n = sessions_for(6000)
        well = ("--rate", "300", "--concurrency", "256", "--sessions", str(n))
        clean = self.load(server.text_address, url, *well)
        kinds = ("silent", "dribble", "long-line", "big-block", "abandon", "foreign")
        proc, finish = self.load(server.text_address, url, "--concurrency", "64", "--duration",
                                 str(n / 300 + 5), "--timeout", "30", "--foreign-source",
                                 "127.0.0.2",
                                 *[a for k in kinds for a in ("--misbehave", k + "=0.1666")],
                                 background=True)
        time.sleep(3)  # the misbehaving ones hold their places first
        mixed = self.measured(server, lambda: self.load(server.text_address, url, *well))
        bad = finish()
        server.stop()
        figures = {"clean": clean, "mixed": mixed, "misbehaving": bad}
        self.results["misbehaving"] = figures
        return figures

    def sigterm(self):
        print("== SIGTERM in the middle of a 256-session run", flush=True)
        server = self.server(name="server_sigterm")
        api_log = os.path.join(self.out, "sigterm_api.jsonl")
        api = Service("sigterm_api", [sys.executable, os.path.join(os.path.dirname(HERE), "tools",
                                                                   "flaky_api.py"),
                                      "--log", api_log, "--schedule", "slow=0.5:0"], self.out)
        port = int(open(api.log).read().split("listening on 127.0.0.1:")[1].split()[0])
        # Messages keep coming at a steady rate, as from a PBX, also after
        # the server has stopped listening.
        proc, finish = self.load(server.text_address, "http://127.0.0.1:%d" % port, "--rate", "500",
                                 "--concurrency", "256", "--duration", "10", "--timeout", "60",
                                 log=True, background=True)
        time.sleep(4)
        stopped = time.monotonic()
        server.send_signal(signal.SIGTERM)
        status = server.wait()
        seconds = time.monotonic() - stopped
        figures = finish()
        figures["exit_status"] = status
        figures["seconds_to_exit"] = seconds
        api.stop(signal.SIGINT)
        # A connection that arrives as the listening socket closes is reset
        # by the kernel before the server sees it.
        figures["check"] = self.deliveries(api_log, figures.pop("sessions"),
                                           REFUSED + ("reset", "no_result"))
        self.results["sigterm"] = figures
        return figures

    def soak(self):
        print("== soak: %g s at %g sessions/s" % (SOAK_SECONDS, SOAK_RATE), flush=True)
        server = self.server(name="server_soak")
        ports = {self.opts.http_port, self.opts.https_port}
        samples = []
        done = threading.Event()

        start = time.monotonic()

        def take():
            samples.append({"t": round(time.monotonic() - start),
                            "fds": descriptors(server.pid),
                            "rss_kb": memory_kb(server.pid, "VmRSS"),
                            "api_connections": connections_to(server.pid, ports)})

        def sample():
            while not done.wait(10):
                take()
        sampler = threading.Thread(target=sample)
        sampler.start()
        figures = self.load(server.text_address, self.urls["http"], "--rate", str(SOAK_RATE),
                            "--concurrency", "256", "--duration", str(SOAK_SECONDS))
        done.set()
        sampler.join()
        take()
        server.stop()
        figures["samples"] = samples
        self.results["soak"] = figures
        return figures


# --- the report -------------------------------------------------------------

def unfinished(figures):
    """Normal sessions that never ended, and those that reached the API and
    ended without its answer."""
    return (figures["normal"]["timeout"] + figures["normal"]["hung"] + figures["check"]["lost"]
            + figures["check"]["wrong_outcome"])


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def metrics_cost_lines(rows):
    """The CPU per message without and with --metrics, as medians."""
    without, with_metrics = (median(r["cpu_us_per_message"] for r in rows[kind])
                             for kind in ("without", "with"))
    growth = 100 * (with_metrics - without) / without
    return ["metrics cost (http, concurrency 256, median of %d rounds): %.1f us of server CPU "
            "per message without --metrics, %.1f with it and a scrape a second: %+.1f %% "
            "(goal at most +2 %%: %s)" % (len(rows["with"]), without, with_metrics, growth,
                                          "met" if growth <= 2 else "NOT met")]


def profile_cost_lines(rows):
    """Per concurrency, the two forms' medians over the rounds, and how much
    longer a profile session takes."""
    lines = []
    for key, runs in rows.items():
        rate = {f: median(r["messages_per_second"] for r in runs[f]) for f in runs}
        latency = {f: median(r["latency_ms"]["median"] for r in runs[f]) for f in runs}
        cpu = {f: median(r["cpu_us_per_message"] for r in runs[f]) for f in runs}
        # Measured failures would make the figures worthless.
        failed = sum(r["normal"]["started"] - r["normal"]["success"]
                     for form in runs for r in runs[form])
        by_rate = 100 * (rate["arguments"] / rate["profile"] - 1)
        by_latency = 100 * (latency["profile"] / latency["arguments"] - 1)
        verdict = ("NOT measured: %d sessions did not succeed" % failed if failed
                   else "met" if max(by_rate, by_latency) <= 10 else "NOT met")
        lines.append(
            "profile cost (%s, median of %d rounds): ten arguments %.0f msg/s, median %.3f ms; "
            "profile %.0f msg/s, median %.3f ms: %+.1f %% time per message, %+.1f %% median "
            "(goal at most 10 %% slower: %s); server CPU %.1f -> %.1f us per message" % (
                key.replace("/", ", concurrency "), len(runs["profile"]), rate["arguments"],
                latency["arguments"], rate["profile"], latency["profile"], by_rate, by_latency,
                verdict, cpu["arguments"], cpu["profile"]))
    return lines


def rank(values, share):
    """The smallest value that at least `share` of them reach (nearest rank)."""
    values = sorted(values)
    return values[max(1, min(len(values), int(share * len(values) + 0.999999))) - 1]


def busy(rows):
    """How busy the cores were in each run, and how much of it was other
    work on the machine (core-seconds)."""
    return " | ".join("%s (other %.1f s)" % (" ".join(str(b) for b in r["cores_busy"]),
                                             r["other_cpu"]) for r in rows)


def outbox_queue_lines(rows):
    rates = [r["queued_per_second"] for r in rows]
    latencies = [r["latency_ms"]["median"] for r in rows]
    n = rows[0]["normal"]["started"]
    unheard = sum(r["normal"]["started"] - r["normal"]["queued"] for r in rows)
    missing = sum(r["normal"]["queued"] - r["entries_kept"] for r in rows)
    syncs = [r["syncs"] for r in rows if r["syncs"]]
    rate = median(rates)
    verdict = ("NOT measured: %d sessions did not hear QUEUED, %d entries missing"
               % (unheard, missing) if unheard or missing
               else "met" if rate >= 2000 else "NOT met")
    return [
        "outbox queue (API refused, concurrency 256, %d sessions, median of %d rounds): "
        "%.0f messages queued/s (%s), session median %.1f ms (%s), p99 %.1f ms "
        "(goal at least 2,000/s: %s)" % (
            n, len(rows), rate, " ".join("%.0f" % r for r in rates), median(latencies),
            " ".join("%.1f" % m for m in latencies),
            median(r["latency_ms"]["p99"] for r in rows), verdict),
        "  queued at once by the breaker (no attempt): %d of %d, the others after a refused "
        "attempt (a probe); server CPU %.1f us per message; %s; cores busy %% %s" % (
            sum(r["by_breaker"] for r in rows), n * len(rows),
            median(r["cpu_us_per_message"] for r in rows),
            "%.1f entries per sync (syncs %s)" % (n * len(syncs) / sum(syncs),
                                                  " ".join(str(s) for s in syncs))
            if syncs else "syncs not counted (no perf)", busy(rows))]


def outbox_drain_lines(rows):
    normal = median(r["messages_per_second"] for r in rows["normal"])
    drains = [r["drain_per_second"] for r in rows["drain"]]
    drain = median(drains)
    share = 100 * drain / normal
    failed = sum(r["normal"]["started"] - r["normal"]["success"] for r in rows["normal"])
    left = sum(r["left"] for r in rows["drain"])
    twice = sum(r["sent_twice"] for r in rows["drain"])
    verdict = ("NOT measured: %d normal sessions did not succeed, %d entries left, %d sent "
               "twice" % (failed, left, twice) if failed or left or twice
               else "met" if share >= 80 else "NOT met")
    new = [r["new"] for r in rows["drain"]]
    ends = collections.Counter()
    for n in new:
        ends.update(n["ends"])
    return [
        "outbox drain (median of %d rounds): a backlog of %d drained at %.0f entries/s (%s), "
        "normal delivery at concurrency 256 %.0f msg/s (%s): %.0f %% (goal at least 80 %%: %s)"
        % (len(drains), rows["drain"][0]["backlog"], drain, " ".join("%.0f" % d for d in drains),
           normal, " ".join("%.0f" % r["messages_per_second"] for r in rows["normal"]), share,
           verdict),
        "  new sessions meanwhile at %d/s: %s; median %.2f ms, p99 %.2f ms, max %.1f ms "
        "(medians of the rounds; without a backlog: median %.2f ms, p99 %.2f ms); first "
        "delivery %s s after the API's return; server CPU %s s a drain; cores busy %% %s" % (
            DRAIN_NEW_RATE, ", ".join("%s %d" % e for e in sorted(ends.items())),
            median(n["median_ms"] for n in new), median(n["p99_ms"] for n in new),
            median(n["max_ms"] for n in new),
            median(r["alone"]["latency_ms"]["median"] for r in rows["normal"]),
            median(r["alone"]["latency_ms"]["p99"] for r in rows["normal"]),
            " ".join("%.1f" % r["wait_for_probe_s"] for r in rows["drain"]),
            " ".join("%.1f" % r["server_cpu"] for r in rows["drain"]), busy(rows["drain"]))]


def outbox_start_lines(rows):
    down, up = rows["down"], rows["up"]
    slowest = max(r["listening_s"] for r in down + [up])
    peak = max(r["hwm_kb"] for r in down + [up]) / 1024

    def seconds(cold):
        return " ".join("%.3f" % r["listening_s"] for r in down if r["cold"] == cold)
    return [
        "outbox start (%d entries queued): listening after %s s (files out of the page cache), "
        "%s s (in it) with the API down, %.3f s with it up (goal at most 2 s: %s); VmHWM %s MB "
        "after 10 s with the API down, %.1f MB once the backlog was delivered with it up, in "
        "%s s, %d left (goal at most 64 MB: %s)" % (
            rows["backlog"], seconds(True), seconds(False), up["listening_s"],
            "met" if slowest <= 2 else "NOT met",
            " ".join("%.1f" % (r["hwm_kb"] / 1024) for r in down), up["hwm_kb"] / 1024,
            "%.1f" % up["drain_seconds"] if up["drain_seconds"] else "(not drained)", up["left"],
            "met" if peak <= 64 else "NOT met")]


def outbox_cost_lines(rows):
    without, with_outbox = (median(r["cpu_us_per_message"] for r in rows[kind])
                            for kind in ("without", "with"))
    growth = 100 * (with_outbox - without) / without
    # Each round's two runs were next to each other in time.
    rounds = [100 * (w["cpu_us_per_message"] / o["cpu_us_per_message"] - 1)
              for o, w in zip(rows["without"], rows["with"])]
    failed = sum(r["normal"]["started"] - r["normal"]["success"]
                 for kind in ("without", "with") for r in rows[kind])
    counted = rows["instructions"]
    return [
        "outbox cost (http, concurrency 256, API healthy, median of %d rounds): %.1f us of "
        "server CPU per message without --outbox (%s), %.1f with it (%s): %+.1f %% (goal at "
        "most +5 %%: %s); round by round %s; %.0f -> %.0f msg/s; cores busy %% %s" % (
            len(rows["with"]), without,
            " ".join("%.1f" % r["cpu_us_per_message"] for r in rows["without"]), with_outbox,
            " ".join("%.1f" % r["cpu_us_per_message"] for r in rows["with"]), growth,
            "NOT measured: %d sessions did not succeed" % failed if failed
            else "met" if growth <= 5 else "NOT met",
            " ".join("%+.1f %%" % g for g in rounds),
            median(r["messages_per_second"] for r in rows["without"]),
            median(r["messages_per_second"] for r in rows["with"]),
            busy(rows["without"] + rows["with"])),
        "  instructions per message (callgrind, user space, concurrency 16): %s without "
        "--outbox, %s with it: %s" % (
            "%.0f" % counted["without"] if counted["without"] else "-",
            "%.0f" % counted["with"] if counted["with"] else "-",
            "%+.2f %%" % (100 * (counted["with"] / counted["without"] - 1))
            if counted["without"] and counted["with"] else "not measured (a session failed)")]


def answer_kept_lines(rows):
    lines = ["answering once kept (--pbxs: each PBX one session at a time; answer = connect "
             "to close):",
             "  %-8s %-15s %5s %8s %9s %9s %9s %8s %8s %10s %7s" % (
                 "API", "answer", "PBXs", "offered", "msg/s", "p50 ms", "p99 ms", "failed",
                 "backlog", "drained s", "us/msg")]
    for r in rows:
        normal = r["normal"]
        lat = r["latency_ms"]
        answered = normal["success"] + normal["queued"]
        lines.append("  %-8s %-15s %5d %8s %9.1f %9.3f %9.3f %8d %8d %10s %7.0f" % (
            r["api"], r["answer"], r["pbxs"], "%d/s" % r["offered"] if r["offered"] else "all",
            r["answered_per_second"], lat["median"],
            lat["p99"], normal["started"] - answered, r["backlog_peak"],
            "%.1f" % r["drain_seconds"] if r["drain_seconds"] is not None
            else "(%d left)" % r["left"], 1e6 * r["server_cpu"] / max(1, answered)))
    # Sixteen PBXs at once on two cores wait for each other's turn: the
    # time to an answer is one PBX's.
    kept = [r for r in rows if r["answer"] == "when-kept" and r["pbxs"] == 1]
    one = next(r for r in kept if r["api"] == "50 ms" and not r["offered"])
    worst = max(r["latency_ms"]["p99"] for r in kept)
    lines.append("  goals: one PBX at 50 ms %.0f msg/s (at least 800: %s); one PBX's p99 of an "
                 "answer once kept at most %.3f ms (at most 2 ms: %s)" % (
                     one["answered_per_second"],
                     "met" if one["answered_per_second"] >= 800 else "NOT met", worst,
                     "met" if worst <= 2 else "NOT met"))
    return lines


def answer_cost_lines(rows):
    before, after = (median(r["cpu_us_per_message"] for r in rows[answer])
                     for answer in ("when-delivered", "when-kept"))
    left = sum(r["left"] for r in rows["when-kept"])
    counted = rows["instructions"]
    return [
        "answer cost (http, concurrency 256, API healthy, --outbox, median of %d rounds): "
        "%.1f us of server CPU per message when delivered (%s), %.1f once kept, its delivery "
        "included (%s): %.2fx (goal at most 1.3x: %s); %.0f -> %.0f msg/s" % (
            len(rows["when-kept"]), before,
            " ".join("%.1f" % r["cpu_us_per_message"] for r in rows["when-delivered"]), after,
            " ".join("%.1f" % r["cpu_us_per_message"] for r in rows["when-kept"]),
            after / before,
            "NOT measured: %d entries left undelivered" % left if left
            else "met" if after <= 1.3 * before else "NOT met",
            median(r["messages_per_second"] for r in rows["when-delivered"]),
            median((r["normal"]["queued"]) / r["wall_seconds"] for r in rows["when-kept"])),
        "  instructions per message (callgrind, user space, concurrency 16): %s when "
        "delivered, %s once kept: %s" % (
            "%.0f" % counted["when-delivered"] if counted["when-delivered"] else "-",
            "%.0f" % counted["when-kept"] if counted["when-kept"] else "-",
            "%.2fx" % (counted["when-kept"] / counted["when-delivered"])
            if counted["when-delivered"] and counted["when-kept"]
            else "not measured (a session failed)")]


# The lines of the steps that have some, for a run of some steps only.
STEP_LINES = {"metrics_cost": metrics_cost_lines, "profile_cost": profile_cost_lines,
              "outbox_queue": outbox_queue_lines, "outbox_drain": outbox_drain_lines,
              "outbox_start": outbox_start_lines, "outbox_cost": outbox_cost_lines,
              "answer_kept": answer_kept_lines, "answer_cost": answer_cost_lines}


def report(results):
    lines = []
    out = lines.append
    ceiling = results["ceiling"]

    def row(label, scheme, c, f, server_side):
        lat = f["latency_ms"]
        failed = f["normal"]["started"] - f["normal"]["success"]
        cpu = ("%.2f" % (f["server_cpu"] * 1e3 / max(1, f["normal"]["started"]))
               if server_side and "server_cpu" in f else
               "%.2f" % f["program_cpu_ms_per_message"] if "program_cpu_ms_per_message" in f
               else "-")
        hwm = "%.1f" % (f["server_hwm_kb"] / 1024) if server_side and "server_hwm_kb" in f else "-"
        ceil = ceiling.get(c) or ceiling.get(str(c))
        out("%-22s %-5s %5d %9.1f %9.3f %9.3f %9.3f %6d %8s %8s %9s" % (
            label, scheme, c, f["messages_per_second"], lat["median"], lat["p99"], lat["max"],
            failed, cpu, hwm, "%.0f" % ceil["sessions_per_second"] if ceil else "-"))

    out("Messages through the local nginx (latency: connect to close, or start to exit)")
    out("%-22s %-5s %5s %9s %9s %9s %9s %6s %8s %8s %9s" % (
        "contender", "api", "conc", "msg/s", "median ms", "p99 ms", "max ms", "failed",
        "cpu ms/m", "VmHWM MB", "gen ceil/s"))
    for scheme in ("http", "https"):
        for c in CONCURRENCIES:
            row("hollowmere_fastagi", scheme, c, results["server"]["%s/%d" % (scheme, c)], True)
        for c in (1, 16):
            row("hollowmere_agi spawned", scheme, c, results["spawn"]["%s/%d" % (scheme, c)], False)
        for c in (1, 16):
            row("Python FastAGI script", scheme, c, results["python"]["%s/%d" % (scheme, c)], True)
    out("cpu ms/m: the server's (or the spawned programs') CPU per message; gen ceil/s: "
        "the generator's sessions/s against its stand-in at that concurrency")
    out("")

    out("Where the work went (CPU seconds during each server step; busy share of each core)")
    out("%-5s %5s %8s %8s %8s %-22s %s" % ("api", "conc", "server", "nginx", "gen", "server threads",
                                          "cores busy %"))
    for scheme in ("http", "https"):
        for c in CONCURRENCIES:
            f = results["server"]["%s/%d" % (scheme, c)]
            out("%-5s %5d %8.2f %8.2f %8.2f %-22s %s" % (
                scheme, c, f["server_cpu"], f["nginx_cpu"], f["cpu_seconds"],
                "/".join("%.2f" % t for t in f["server_threads"]),
                " ".join(str(b) for b in f["cores_busy"])))
    out("")

    out("HTTP traffic to the API during each server step")
    out("%-5s %5s %9s %12s %8s %10s  %s" % ("api", "conc", "requests", "connections",
                                           "opened", "most/conn", "protocol"))
    for scheme in ("http", "https"):
        for c in CONCURRENCIES:
            t = results["server"]["%s/%d" % (scheme, c)]["api_traffic"]
            out("%-5s %5d %9d %12d %8d %10d  %s" % (
                scheme, c, t["requests"], t["connections"], t["connections_opened"],
                t["most_requests_on_one"], ", ".join("%s x%d" % p for p in t["protocols"].items())))
    out("")

    out("The generator against its stand-in server")
    out("%5s %10s %10s %10s %14s" % ("conc", "sessions/s", "median ms", "p99 ms", "gen cpu us/s"))
    for c in CONCURRENCIES:
        f = ceiling.get(c) or ceiling.get(str(c))
        out("%5d %10.0f %10.3f %10.3f %14.1f" % (c, f["sessions_per_second"],
                                                 f["latency_ms"]["median"],
                                                 f["latency_ms"]["p99"], f["cpu_us_per_session"]))
    out("")

    h = results["hold"]
    out("%d sessions at once, API answering after %g s: %d SUCCESS, %d otherwise; "
        "peak %d descriptors open in the server, %d requests waiting at the API at once; "
        "server VmHWM %.1f MB; %.1f s" % (
            HOLD_SESSIONS, HOLD_DELAY, h["normal"]["success"],
            h["normal"]["started"] - h["normal"]["success"], h["peak_open_descriptors"],
            h["api"]["most_waiting"], h["server_hwm_kb"] / 1024, h["wall_seconds"]))

    s = results["storm"]
    out("storm (ok, slow 2 s, reset, 500, down, back; 256 sessions, 30 s): %d sessions, "
        "%d SUCCESS, %d FAILURE; lost %d, hung %d, sent twice %d, wrong outcome %d; "
        "server RSS idle %.1f MB, peak %.1f MB, 5 s after %.1f MB" % (
            s["normal"]["started"], s["normal"]["success"], s["normal"]["failure"],
            s["check"]["lost"], s["normal"]["hung"] + s["normal"]["timeout"],
            s["check"]["sent_twice"], s["check"]["wrong_outcome"], s["rss_kb"]["idle"] / 1024,
            s["server_hwm_kb"] / 1024, s["rss_kb"]["after"] / 1024))

    m = results["misbehaving"]
    c, x = m["clean"]["latency_ms"], m["mixed"]["latency_ms"]
    kinds = ", ".join("%s %d (%s)" % (k, v["started"], ", ".join(
        "%s %d" % (e, n) for e, n in v.items() if n and e != "started"))
        for k, v in m["misbehaving"]["kinds"].items())
    out("misbehaving clients: well-behaved median %.3f -> %.3f ms (x%.2f), p99 %.3f -> %.3f ms "
        "(x%.2f), %d of %d SUCCESS; alongside: %s" % (
            c["median"], x["median"], x["median"] / c["median"], c["p99"], x["p99"],
            x["p99"] / c["p99"], m["mixed"]["normal"]["success"], m["mixed"]["normal"]["started"],
            kinds))

    t = results["sigterm"]
    out("SIGTERM after 4 s of a 500/s run: exit status %s after %.1f s; %d SUCCESS; refused "
        "after it: %d (connect refused %d, reset as it closed %d, failure line %d); lost %d, "
        "sent twice %d, wrong outcome %d" % (
            t["exit_status"], t["seconds_to_exit"], t["normal"]["success"],
            t["normal"]["started"] - t["normal"]["success"], t["normal"]["connect_error"],
            t["normal"]["reset"] + t["normal"]["no_result"], t["normal"]["server_failure"],
            t["check"]["lost"], t["check"]["sent_twice"], t["check"]["wrong_outcome"]))

    k = results["soak"]
    # Measured from a tenth into the run: by then the server is warm.
    steady = [p for p in k["samples"] if p["t"] >= SOAK_SECONDS / 10] or k["samples"]
    first, last = steady[0], steady[-1]

    def spread(key, scale=1):
        values = [p[key] / scale for p in steady]
        return "%g -> %g (max %g)" % (round(first[key] / scale, 1), round(last[key] / scale, 1),
                                      round(max(values), 1))
    out("soak %g s at %g/s: %d sessions, %d SUCCESS, %d otherwise; from %d s on: descriptors %s; "
        "RSS MB %s; connections to the API %s" % (
            SOAK_SECONDS, SOAK_RATE, k["normal"]["started"], k["normal"]["success"],
            k["normal"]["started"] - k["normal"]["success"], first["t"], spread("fds"),
            spread("rss_kb", 1024), spread("api_connections")))
    out("")

    out("Goals")
    for scheme in ("http", "https"):
        median = results["server"]["%s/1" % scheme]["latency_ms"]["median"]
        out("  %s, concurrency 1: median %.3f ms, goal <= 0.5: %s" % (
            scheme, median, "met" if median <= 0.5 else "NOT met"))
        rate = results["server"]["%s/256" % scheme]["messages_per_second"]
        spawn = results["spawn"]["%s/16" % scheme]["messages_per_second"]
        python = results["python"]["%s/16" % scheme]["messages_per_second"]
        out("  %s, concurrency 256: %.0f msg/s = %.1fx the spawned program at 16 (goal 20x: %s), "
            "%.1fx the Python script at 16 (goal 5x: %s)" % (
                scheme, rate, rate / spawn, "met" if rate >= 20 * spawn else "NOT met",
                rate / python, "met" if rate >= 5 * python else "NOT met"))
    ok = h["normal"]["success"] == HOLD_SESSIONS and h["server_hwm_kb"] <= 256 * 1024
    out("  %d sessions at once: all SUCCESS and VmHWM <= 256 MB: %s" % (
        HOLD_SESSIONS, "met" if ok else "NOT met"))
    clean = all(r["check"]["sent_twice"] + unfinished(r) == 0 for r in (s, t))
    out("  storm and SIGTERM: nothing lost, hung or sent twice: %s" % ("met" if clean else "NOT met"))
    for step, step_lines in STEP_LINES.items():
        lines += step_lines(results[step])
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--nginx-pid", type=int, required=True)
    opts = parser.parse_args()
    bench = Bench(opts)
    steps = (bench.ceiling, bench.server_steps, bench.metrics_cost, bench.profile_cost,
             bench.outbox_queue, bench.outbox_drain, bench.outbox_start, bench.outbox_cost,
             bench.answer_kept, bench.answer_cost,
             bench.spawn_steps, bench.python_steps, bench.hold, bench.storm, bench.misbehaving,
             bench.sigterm, bench.soak)
    only = os.environ.get("BENCH_STEPS", "").split(",")
    for step in steps:
        if only != [""] and step.__name__ not in only:
            continue
        step()
        with open(os.path.join(opts.out, "results.json"), "w") as f:
            json.dump(bench.results, f, indent=1, default=str)
    results = json.loads(json.dumps(bench.results, default=str))
    # A run of some steps only (BENCH_STEPS) has figures for no full table.
    text = (report(results) if only == [""]
            else "".join(line + "\n" for step, step_lines in STEP_LINES.items()
                         if step in results for line in step_lines(results[step])))
    with open(os.path.join(opts.out, "table.txt"), "w") as f:
        f.write(text)
    print()
    print(text, end="")


if __name__ == "__main__":
    main()
