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


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: long under memcheck (hundreds of sessions, or waits out a lifetime or "
                   "a Retry-After); left out there")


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
def outbox(tmp_path):
    """This test's outbox directory (the server makes it)."""
    return str(tmp_path / "outbox")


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
