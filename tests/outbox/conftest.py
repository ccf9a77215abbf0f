"""The outbox end to end: what the dialplan hears when the web application
can't take a message now, how the running server delivers it later, and the
operators' tools beside it.

Everything runs inside a private network and mount namespace, started as
`unshare -mn python3 -m pytest tests/outbox`, so that an API can go down and
come back on the same loopback port, and a real nginx can stand in front of
a dead upstream, without touching anything outside.
"""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "netbed"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fastagi"))

import namespace  # noqa: E402
from built_program import built_program  # noqa: E402
from fastagi_process import FastAgiServer  # noqa: E402
from store_pass import SHARED, fresh_outbox, pg_cluster, pytest_runtest_setup  # noqa: E402,F401


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: long under memcheck (hundreds of sessions, or waits out a lifetime or "
                   "a Retry-After); left out there")
    config.addinivalue_line(
        "markers", "directory: of an outbox in a directory alone (its files, its lock)")


@pytest.fixture(scope="session", autouse=True)
def private_namespace(tmp_path_factory):
    namespace.enter("tests/outbox", str(tmp_path_factory.mktemp("namespace")), [])


@pytest.fixture(scope="session")
def program():
    return built_program("HOLLOWMERE_FASTAGI")


def stop_checked(server):
    """Stops a server still running; it must exit 0 after its stop line."""
    try:
        if server.proc.poll() is None:
            server.stop()
    finally:
        server.kill()


@pytest.fixture
def outbox(tmp_path, pg_cluster):
    """This test's outbox: a directory (the server makes it), or the
    PostgreSQL pass's database."""
    return fresh_outbox(str(tmp_path / "outbox"), pg_cluster)


@pytest.fixture
def stored(outbox, pg_cluster):
    """stored() is every byte the store holds now: the files of a
    directory's (its write-ahead log's among them), or the table's rows."""
    def held():
        if pg_cluster is not None:
            rows = pg_cluster.primary.sql(
                "SELECT key, url, last_cause, lease_node, encode(record, 'escape')"
                " FROM hollowmere_outbox")
            return "\n".join("|".join(row) for row in rows).encode()
        data = b""
        for suffix in ("", "-wal", "-shm"):
            try:
                with open("%s/outbox.db%s" % (outbox, suffix), "rb") as f:
                    data += f.read()
            except FileNotFoundError:
                pass
        return data
    return held


@pytest.fixture
def start_server(program, tmp_path, outbox):
    """Starts a server of this test's own with `--outbox` and short backoffs
    unless `outbox=False`; other options and keywords as for FastAgiServer.
    Each one still running at the end is stopped and checked."""
    started = []

    def start(*options, outbox_options=True, **keywords):
        if outbox_options:
            options = ("--outbox", outbox, "--retry-min", "1", "--retry-max", "2", *options)
        server = FastAgiServer(program, tmp_path / ("server-%d.log" % len(started)), options,
                               **keywords)
        started.append(server)
        return server.start()

    yield start
    for server in started:
        stop_checked(server)


@pytest.fixture
def tool(program, outbox):
    """Runs `hollowmere_fastagi outbox --outbox DIR ARGS...` as an operator
    would beside the server; the finished process, its output as bytes."""
    def run(*args, directory=None):
        return subprocess.run([program, "outbox", "--outbox", directory or outbox, *args],
                              capture_output=True, timeout=120)
    return run
