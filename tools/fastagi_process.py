#!/usr/bin/python3
"""A hollowmere_fastagi server started for a test or a demo.

It listens on a free loopback port unless its options say where, writes its
log to a file that can be read at any point, and stops by itself after
LIFETIME seconds whatever becomes of the caller: it runs under timeout(1),
in the foreground mode that hands each SIGTERM and SIGINT on exactly once
(otherwise the server would get each twice, and a second one cuts its
sessions short).
"""

import os
import re
import signal
import socket
import subprocess
import time

from sanitizers import with_sanitizer_options

LIFETIME = 1800
START_LINE = rb"hollowmere_fastagi \S+ listening on "
STOP_LINE = rb"stopped after (\d+) sessions; (\d+) cut short\n"
# The date and time that start each log line.
DATED = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class ServerError(Exception):
    """The server did not start, or did not stop as it should; the message
    holds its log."""


def free_port(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class FastAgiServer:
    """One server process. `options` are its command-line options. Given a
    `port`, the server is reached at `host` and that port (its options, its
    defaults or a launcher see to that); without one it is told to listen
    on `host` at a free port."""

    def __init__(self, program, log_path, options=(), env=None, host="127.0.0.1", port=None,
                 launcher=()):
        self.program = program
        self.log_path = str(log_path)
        self.options = list(options)
        self.env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"} if env is None else dict(env)
        self.host = host
        self.port = port
        # Put before the program, e.g. systemd-socket-activate and its options.
        self.launcher = list(launcher)
        self.proc = None

    @property
    def address(self):
        return self.host, self.port

    def start(self, timeout=60, ready=START_LINE):
        """Starts the server and waits for `ready` in its log (its start
        line unless a launcher says something else first). A free port
        taken by someone else in the meantime costs another try."""
        listens = self.port is not None
        for attempt in range(3):
            where = []
            if not listens:
                self.port = free_port(self.host)
                bracketed = "[%s]" % self.host if ":" in self.host else self.host
                where = ["--listen", "%s:%d" % (bracketed, self.port)]
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    ["timeout", "--foreground", "-k", "10", str(LIFETIME), *self.launcher,
                     self.program, *where, *self.options],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                    env=with_sanitizer_options(self.env))
            try:
                self.wait_for(ready, timeout)
                return self
            except ServerError:
                port_taken = self.proc.poll() is not None and b"could not listen" in self.log()
                if listens or not port_taken or attempt == 2:
                    self.kill()
                    raise

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def mark(self):
        """Where the log stands now, for log_since and session_log."""
        return os.path.getsize(self.log_path)

    def log_since(self, mark):
        return self.log()[mark:]

    def session_log(self, mark, tag):
        """What the log holds since `mark` with the session tag `tag` taken
        out of each line: what the program writes for that session."""
        return re.sub(rb"(?m)^(" + DATED + rb")\[" + re.escape(tag.encode()) + rb"\] ",
                      rb"\1", self.log_since(mark))

    def tagged(self, tag):
        """The text of each log line of the session tagged `tag`."""
        return re.findall(rb"(?m)^" + DATED + rb"\[" + re.escape(tag.encode()) + rb"\] (.*)$",
                          self.log())

    def wait_for(self, pattern, timeout=30, since=0):
        """The first match of `pattern` in the log after `since`, waiting for
        it; ServerError if the server exits first or time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern, self.log_since(since))
            if found:
                return found
            if self.proc.poll() is not None:
                raise ServerError("the server exited (%s) without logging %r:\n%s"
                                  % (self.proc.returncode, pattern, self.log().decode(errors="replace")))
            if time.monotonic() > deadline:
                raise ServerError("no %r in the server's log within %s s:\n%s"
                                  % (pattern, timeout, self.log().decode(errors="replace")))
            time.sleep(0.02)

    def send_signal(self, number):
        self.proc.send_signal(number)

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise ServerError("the server did not exit within %s s:\n%s"
                              % (timeout, self.log().decode(errors="replace"))) from None

    def stop(self, number=signal.SIGTERM, timeout=60):
        """Stops the server as an administrator would and returns (sessions
        served, sessions cut short) from its stop line; ServerError unless
        it exits 0 after that line."""
        self.send_signal(number)
        status = self.wait(timeout)
        found = re.search(STOP_LINE, self.log())
        if status != 0 or not found:
            raise ServerError("the server stopped with status %s:\n%s"
                              % (status, self.log().decode(errors="replace")))
        return int(found.group(1)), int(found.group(2))

    def server_pid(self):
        """The server's own process ID (timeout(1) is its parent), or None."""
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return int(f.read().split()[0])
        except (OSError, IndexError):
            return None

    def kill(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        pid = self.server_pid()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.kill()
        self.proc.wait()
