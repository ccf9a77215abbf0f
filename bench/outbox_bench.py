"""What the outbox's steps of bench/fastagi.sh need (hollowmere_fastagi
--outbox DIR; the steps are fastagi_bench.Bench's outbox_queue,
outbox_drain, outbox_start and outbox_cost): an API that can go down and
come back, a backlog written straight into the outbox's database in its
documented format (doc/outbox-format.md), the count of the server's
deliveries as they happen, and of its syncs.
"""

import os
import random
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import time
import zlib

API_PATH = "/plugins/tarnwick/menu/api.php"
APPLICATION_ID = 0x484D4F42
DELIVERED = b" delivered on attempt "


class ApiNginx:
    """The web application's API as an nginx of its own on a fixed port,
    so that it can go down (connection refused) and come back at the same
    URL. Its log has one line per request: time and Idempotency-Key."""

    def __init__(self, work, port):
        self.dir = os.path.join(work, "api-nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.port = port
        self.url = "http://127.0.0.1:%d" % self.port
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc = None
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("""daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile 40000;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 16384; }
http {
  log_format keys '$msec $http_idempotency_key';
  access_log %(dir)s/access.log keys;
  client_body_temp_path %(dir)s/tmp-body;
  proxy_temp_path %(dir)s/tmp-proxy;
  fastcgi_temp_path %(dir)s/tmp-fastcgi;
  uwsgi_temp_path %(dir)s/tmp-uwsgi;
  scgi_temp_path %(dir)s/tmp-scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:%(port)d backlog=4096;
    location = %(path)s {
      return 200 '{"status":"queued","id":1}';
    }
  }
}
""" % {"dir": self.dir, "port": self.port, "path": API_PATH})

    def pids(self):
        """The master and its worker."""
        pids = [self.proc.pid]
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return pids

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-e", os.path.join(self.dir, "error.log"),
                                      "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf")])
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the API's nginx did not start; see %s/error.log"
                                       % self.dir)
                time.sleep(0.01)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
        self.proc = None

    def requests_since(self, offset):
        """(requests, distinct keys) logged after `offset` bytes."""
        with open(self.access_log, "rb") as f:
            f.seek(offset)
            keys = [line.split()[1] for line in f.read().splitlines()]
        return len(keys), len(set(keys))

    def log_size(self):
        try:
            return os.path.getsize(self.access_log)
        except OSError:
            return 0


# --- the outbox on disk -------------------------------------------------------

def record(fields):
    """An entry's record, version 1: the version byte, eleven fields each
    with its u32-LE length, and the CRC-32 of all before it."""
    body = b"\x01" + b"".join(struct.pack("<I", len(v)) + v for v in fields)
    return body + struct.pack("<I", zlib.crc32(body))


def write_backlog(outbox_dir, count, url, token):
    """Adds `count` queued ten-argument messages for `url` to the outbox in
    `outbox_dir` (made by the server, which must not be running), in one
    transaction, as the server keeps a message it tried once."""
    db = sqlite3.connect(os.path.join(outbox_dir, "outbox.db"), isolation_level=None)
    try:
        application, = db.execute("PRAGMA application_id").fetchone()
        version, = db.execute("PRAGMA user_version").fetchone()
        if (application, version) != (APPLICATION_ID, 1):
            raise RuntimeError("%s holds no outbox of version 1" % outbox_dir)
        body = (b"Room 12 asks for a late check-out and fresh towels, thanks! " * 2)[:64]
        cause = ('Post "%s%s": Failed to connect to 127.0.0.1 port %s after 0 ms: '
                 "Couldn't connect to server" % (url, API_PATH, url.rsplit(":", 1)[1]))
        now = int(time.time() * 1000)
        rng = random.Random(count)
        db.execute("BEGIN")
        db.executemany(
            "INSERT INTO entry(key, state, url, queued_at, since, attempts, retry_now,"
            " last_cause, record) VALUES(?, 0, ?, ?, ?, 1, 0, ?, ?)",
            (("%032x" % rng.getrandbits(128), url, now, now, cause,
              record([b"", token.encode(), url.encode(), b"100", b"sip:1001@pbx", body,
                      b"backlog-%d" % n, b"sms", b"pjsip", b"PJSIP/100-00000001", b"main"]))
             for n in range(count)))
        db.execute("COMMIT")
    finally:
        db.close()


def queued_entries(outbox_dir):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(outbox_dir, "outbox.db"), uri=True)
    try:
        return db.execute("SELECT count(*) FROM entry WHERE state = 0").fetchone()[0]
    finally:
        db.close()


def evict(outbox_dir):
    """Drops the outbox's files from the page cache, as after a reboot."""
    for name in os.listdir(outbox_dir):
        path = os.path.join(outbox_dir, name)
        if os.path.isfile(path):
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


class Deliveries:
    """Counts the server's "outbox entry N delivered on attempt K" lines as
    they are written (those after now, or all), and when the first came."""

    def __init__(self, log_path, from_start=False):
        self.log = open(log_path, "rb")
        if not from_start:
            self.log.seek(0, os.SEEK_END)
        self.partial = b""
        self.count = 0
        self.first_at = None

    def poll(self):
        chunk = self.log.read()
        if chunk:
            lines = (self.partial + chunk).split(b"\n")
            self.partial = lines.pop()
            self.count += sum(DELIVERED in line for line in lines)
            if self.count and self.first_at is None:
                self.first_at = time.monotonic()
        return self.count

    def wait_for(self, count, timeout):
        """The time `count` deliveries had been seen, or None on timeout."""
        deadline = time.monotonic() + timeout
        while self.poll() < count:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)
        return time.monotonic()

    def close(self):
        self.log.close()


def count_syncs(pid):
    """perf counting the process's fdatasync calls, or None where perf
    can't; syncs_counted() stops it."""
    if not shutil.which("perf"):
        return None
    proc = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "syscalls:sys_enter_fdatasync",
                             "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.3)  # until it has attached
    return proc if proc.poll() is None else None


def syncs_counted(proc):
    if proc is None:
        return None
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    for line in err.decode(errors="replace").splitlines():
        fields = line.split(",")
        if len(fields) > 2 and "fdatasync" in fields[2] and fields[0].isdigit():
            return int(fields[0])
    return None
