#!/usr/bin/python3
"""A throwaway PostgreSQL cluster for tests and benchmarks.

One primary, and optionally a synchronous standby, made with initdb in a
temporary folder of their own and run as an unprivileged user (the
`postgres` account Debian's package made, when started as root; else the
caller). They listen on Unix sockets in that folder, and on loopback TCP
(or other local addresses given, each server its own if need be) at free
ports or one given, with TLS when asked, and `synchronous_commit = on`. The servers under test log in as their own role
with a password kept only in a libpq password file (0600), so the password
path they take is the one a site's nodes take; the cluster's own checks go
in as the database superuser over the socket by peer authentication.

Nothing it starts outlives it: each postmaster runs under timeout(1), which
shuts it down after `lifetime` seconds (and kills what is left ten seconds
later) even when the caller crashed; leaving the `with` block stops
everything and removes the folder.

    with PgCluster(tcp=True, standby=True) as pg:
        server = start_server("--outbox", pg.uri())
        pg.primary.kill()                  # kill -9, every process of it
        pg.standby.promote()
        pg.uri(pg.primary, pg.standby, target_session_attrs="read-write")
"""

import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

BIN = "/usr/lib/postgresql/15/bin"
DATABASE = ROLE = "hollowmere"
LIFETIME = 1800


class PgError(Exception):
    """A server would not start or stop, or a command failed; the message
    holds the server's log or the command's output."""


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _account():
    """(user, uid, gid) to run PostgreSQL as: it refuses to run as root."""
    if os.geteuid() != 0:
        return None, os.geteuid(), os.getegid()
    entry = pwd.getpwnam("postgres")
    return entry.pw_name, entry.pw_uid, entry.pw_gid


def _alive(pid):
    """Whether `pid` is a process that has not yet exited (zombies have)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def _group_members(pgid):
    members = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            if fields[0] != "Z" and int(fields[2]) == pgid:
                members.append(int(name))
    return members


def _wait(check, what, timeout):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise PgError("not within %s s: %s" % (timeout, what))
        time.sleep(0.02)


class PgServer:
    """One postmaster on its own data folder and port."""

    def __init__(self, cluster, name, addresses, port):
        self.cluster = cluster
        self.name = name
        self.addresses = addresses
        self.port = port
        self.data = os.path.join(cluster.root, name)
        self.log_path = os.path.join(cluster.root, name + ".log")
        self.proc = None

    @property
    def socket_dir(self):
        # One each: the socket's name holds only the port, which a primary
        # and its standby on addresses of their own may share.
        return self.data + ".socket"

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, timeout=60):
        """Starts it and waits until it takes connections (a standby: until
        it is in recovery and reads)."""
        if self.running():
            return self
        os.makedirs(self.socket_dir, mode=0o700, exist_ok=True)
        os.chown(self.socket_dir, self.cluster.uid, self.cluster.gid)
        options = ["-c", "port=%d" % self.port,
                   "-c", "listen_addresses=%s" % ",".join(self.addresses),
                   "-c", "unix_socket_directories=%s" % self.socket_dir]
        pid_file = os.path.join(self.data, "postmaster.pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)  # left by a kill -9; every process of it is gone
        with open(self.log_path, "ab") as log:
            # Not --foreground: timeout(1) heads a process group holding the
            # postmaster and all its backends, so one signal reaches them
            # all. SIGINT is PostgreSQL's fast shutdown.
            self.proc = self.cluster.run_as_owner(
                ["timeout", "-s", "INT", "-k", "10", str(self.cluster.lifetime),
                 os.path.join(BIN, "postgres"), "-D", self.data, *options],
                popen=True, stdout=log, stderr=log)
        _wait(lambda: self._status(pid_file) in ("ready", "standby") or not self.running(),
              "%s ready" % self.name, timeout)
        if not self.running():
            raise PgError("%s did not start:\n%s" % (self.name, self.log()))
        return self

    def _status(self, pid_file):
        """The postmaster's own state from the last line of its pid file."""
        try:
            with open(pid_file) as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        return lines[7].strip() if len(lines) > 7 else None

    def stop(self, timeout=60):
        """A fast shutdown: sessions are cut, committed work is kept."""
        if not self.running():
            return
        postmaster = self.postmaster_pid()
        if postmaster:
            os.kill(postmaster, signal.SIGINT)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise PgError("%s did not stop within %s s:\n%s" % (self.name, timeout, self.log()))

    def kill(self, timeout=30):
        """kill -9 of the postmaster and every backend at once, as when the
        database's machine loses power (what the disk has kept stays);
        returns once none of them is left."""
        if not self.running():
            return
        # timeout(1) is spared so that it reaps the postmaster: a postmaster
        # left a zombie would still own the socket's lock file.
        leader = self.proc.pid

        def killed_all():
            members = [pid for pid in _group_members(leader) if pid != leader]
            for pid in members:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            return not members

        _wait(killed_all, "%s's processes gone" % self.name, timeout)
        self.proc.wait(timeout)

    def restart(self, timeout=60):
        self.stop(timeout)
        return self.start(timeout)

    def postmaster_pid(self):
        """The postmaster's process ID (timeout(1) is its parent), or None."""
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return int(f.read().split()[0])
        except (OSError, IndexError):
            return None

    def promote(self, timeout=60):
        """A standby becomes a primary that takes writes."""
        self.sql("SELECT pg_promote(true, %d)" % timeout)
        _wait(lambda: self.sql("SELECT pg_is_in_recovery()") == [["f"]],
              "%s promoted" % self.name, timeout)

    def sql(self, text, database=DATABASE):
        """Runs `text` as the superuser; the rows, each a list of strings."""
        done = self.cluster.run_as_owner(
            [os.path.join(BIN, "psql"), "-X", "-q", "-At", "-F", "\x1f", "-v", "ON_ERROR_STOP=1",
             "-h", self.socket_dir, "-p", str(self.port), "-U", "postgres", "-d", database],
            input=text)
        return [line.split("\x1f") for line in done.stdout.splitlines()]

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


class PgCluster:
    """A primary (and a synchronous standby when asked) with a database and
    a role for the servers under test. `addresses`: the local addresses to
    listen on by TCP as well as the socket (127.0.0.1 with tcp=True), the
    standby's too unless `standby_addresses` are given; `port`: the TCP
    port, else a free one; `tls`: the DNS names of a server certificate,
    signed by a certificate authority of the cluster's own (`ca_file`),
    for sslmode=verify-full; `settings`: further postgresql.conf lines."""

    def __init__(self, tcp=False, addresses=(), standby=False, standby_addresses=None,
                 standby_name="standby", port=None, tls=(), settings=None, lifetime=LIFETIME,
                 parent=None):
        self.user, self.uid, self.gid = _account()
        self.lifetime = lifetime
        self.standby_name = standby_name
        self.tls = list(tls)
        addresses = list(addresses) or (["127.0.0.1"] if tcp else [])
        self.password = secrets.token_urlsafe(24)
        self.settings = {"synchronous_commit": "on", "fsync": "on", "max_connections": "300",
                         "wal_level": "replica", "max_wal_senders": "5",
                         "log_min_messages": "warning", **(settings or {})}
        self.root = tempfile.mkdtemp(prefix="pg-cluster-", dir=parent)
        try:
            os.chown(self.root, self.uid, self.gid)
            os.chmod(self.root, 0o700)
            self.passfile = os.path.join(self.root, "pgpass")
            self._write_passfile()
            self.ca_file = os.path.join(self.root, "ca.crt")
            self.primary = PgServer(self, "primary", addresses, port or self._port(addresses, 5432))
            self.standby = None
            if standby:
                where = addresses if standby_addresses is None else list(standby_addresses)
                self.standby = PgServer(self, standby_name, where, port or self._port(where, 5433))
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise

    def _port(self, addresses, socket_only):
        # On the socket alone any number will do: the socket file is this
        # folder's own. On TCP it must be free on every address.
        if not addresses:
            return socket_only
        while True:
            port = free_port(addresses[0])
            try:
                for address in addresses[1:]:
                    with socket.socket() as s:
                        s.bind((address, port))
                return port
            except OSError:
                continue

    def _write_passfile(self):
        # Only the caller (the servers under test) reads it; libpq refuses a
        # password file that others may read.
        fd = os.open(self.passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("*:*:%s:%s:%s\n" % (DATABASE, ROLE, self.password.replace(":", "\\:")))

    def run_as_owner(self, argv, popen=False, input=None, **keywords):
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TZ": "UTC"}
        switch = {} if self.user is None else {"user": self.uid, "group": self.gid,
                                                "extra_groups": []}
        if popen:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=env, cwd=self.root,
                                    **switch, **keywords)
        done = subprocess.run(argv, input=input, capture_output=True, text=True, env=env,
                              cwd=self.root, timeout=60, **switch, **keywords)
        if done.returncode != 0:
            raise PgError("%s failed (%d): %s%s" % (" ".join(argv), done.returncode,
                                                      done.stdout, done.stderr))
        return done

    def __enter__(self):
        try:
            self._make_primary()
            if self.standby:
                self._make_standby()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for server in (self.standby, self.primary):
            if server:
                try:
                    server.stop(30)
                except PgError:
                    pass  # killed by stop itself; the folder goes all the same
        shutil.rmtree(self.root, ignore_errors=True)

    def _make_primary(self):
        self.run_as_owner([os.path.join(BIN, "initdb"), "-D", self.primary.data, "-U", "postgres",
                           "-E", "UTF8", "--locale=C", "--no-sync"])
        conf = dict(self.settings)
        if self.tls:
            conf.update(ssl="on", ssl_cert_file="'%s'" % self._certificate(),
                        ssl_key_file="'%s'" % os.path.join(self.root, "server.key"))
        with open(os.path.join(self.primary.data, "postgresql.conf"), "a") as f:
            f.write("".join("%s = %s\n" % item for item in conf.items()))
        # The superuser only by peer over the socket; the servers' role by
        # password, on the socket and on TCP alike.
        with open(os.path.join(self.primary.data, "pg_hba.conf"), "w") as f:
            f.write("local all postgres peer\n"
                    "local replication postgres peer\n"
                    "local all all scram-sha-256\n"
                    "host all all 0.0.0.0/0 scram-sha-256\n"
                    "host all all ::/0 scram-sha-256\n")
        self.primary.start()
        # The password on stdin, so that no process list shows it.
        self.primary.sql("CREATE ROLE %s LOGIN PASSWORD '%s';\nCREATE DATABASE %s OWNER %s;\n"
                         % (ROLE, self.password, DATABASE, ROLE), database="postgres")

    def _certificate(self):
        """A certificate authority of this cluster's own and the servers'
        certificate for the names in `tls`, signed by it; its path."""
        key, request, certificate = (os.path.join(self.root, "server." + ext)
                                     for ext in ("key", "csr", "crt"))
        ca_key, names = os.path.join(self.root, "ca.key"), os.path.join(self.root, "names.ext")
        with open(names, "w") as f:
            f.write("subjectAltName=%s\n" % ",".join("DNS:" + name for name in self.tls))
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for argv in (["req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca_file, "-days", "2",
                      "-subj", "/CN=throwaway test CA"],
                     ["req", *ec, "-keyout", key, "-out", request, "-subj", "/CN=" + self.tls[0]],
                     ["x509", "-req", "-in", request, "-CA", self.ca_file, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile", names]):
            self.run_as_owner(["openssl", *argv])
        return certificate

    def _make_standby(self):
        self.run_as_owner([os.path.join(BIN, "pg_basebackup"), "-D", self.standby.data,
                           "-h", self.primary.socket_dir, "-p", str(self.primary.port),
                           "-U", "postgres",
                           "-X", "stream", "--checkpoint=fast", "--no-sync"])
        with open(os.path.join(self.standby.data, "postgresql.auto.conf"), "a") as f:
            f.write("primary_conninfo = 'host=%s port=%d user=postgres application_name=%s'\n"
                    % (self.primary.socket_dir, self.primary.port, self.standby_name))
        open(os.path.join(self.standby.data, "standby.signal"), "w").close()
        os.chown(os.path.join(self.standby.data, "standby.signal"), self.uid, self.gid)
        self.standby.start()
        # Only now, and on the primary alone: its own commits above would
        # have waited for a standby not yet there, and a promoted standby
        # must not wait for one either.
        self.primary.sql("ALTER SYSTEM SET synchronous_standby_names = '%s'" % self.standby_name,
                         database="postgres")
        self.primary.sql("SELECT pg_reload_conf()", database="postgres")
        _wait(lambda: self.primary.sql(
            "SELECT sync_state FROM pg_stat_replication WHERE application_name = '%s'"
            % self.standby_name, database="postgres") == [["sync"]],
            "the standby synchronous", 60)

    def uri(self, *servers, tcp=None, passfile=True, **params):
        """A libpq URI for the servers' role on `servers` (the primary if
        none; several make a multi-host list): by TCP to each one's first
        address if `tcp` is true, or to the address `tcp` names; else on
        the socket. The password file is named in it unless `passfile` is
        false."""
        servers = servers or (self.primary,)

        def host(server):
            if tcp is True:
                return server.addresses[0]
            return tcp or urllib.parse.quote(server.socket_dir, safe="")

        hosts = ",".join("%s:%d" % (host(server), server.port) for server in servers)
        if passfile:
            params = {"passfile": self.passfile, **params}
        query = urllib.parse.urlencode(params, safe="/", quote_via=urllib.parse.quote)
        return "postgresql://%s@%s/%s%s" % (ROLE, hosts, DATABASE, "?" + query if query else "")

    def psql(self, uri, sql):
        """Runs `sql` as the servers' role through `uri` (as a node would
        log in, by the password file); the rows."""
        done = subprocess.run([os.path.join(BIN, "psql"), "-X", "-q", "-At", "-F", "\x1f",
                               "-v", "ON_ERROR_STOP=1", "-w", "-d", uri], input=sql,
                              capture_output=True, text=True, timeout=60,
                              env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        if done.returncode != 0:
            raise PgError("psql failed (%d): %s" % (done.returncode, done.stderr))
        return [line.split("\x1f") for line in done.stdout.splitlines()]
