"""The FastAGI server's own cases.

Everything here runs inside a private network and mount namespace, started
as `unshare -mn python3 -m pytest tests/fastagi`, so that a PBX on another
address (outside the allow list) can be stood for by a documentation
address on the namespace's own loopback link. The session refuses to start
anywhere else.
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "netbed"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import namespace  # noqa: E402
from built_program import built_program  # noqa: E402
from fastagi_process import FastAgiServer  # noqa: E402
from fastagi_support import OTHER_PEER_V4, PEER_V4, PEER_V6, SERVER_V4, SERVER_V6  # noqa: E402
from holding_api import HoldingApi  # noqa: E402
from sample_api import SampleApi  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: long under memcheck (waits out the server's fixed limits, runs a "
                   "thousand sessions, or stops servers over and over); left out there")


@pytest.fixture(scope="session", autouse=True)
def private_namespace(tmp_path_factory):
    namespace.enter("tests/fastagi", str(tmp_path_factory.mktemp("namespace")),
                    [SERVER_V4, PEER_V4, OTHER_PEER_V4], [SERVER_V6, PEER_V6])


@pytest.fixture(scope="session")
def program():
    return built_program("HOLLOWMERE_FASTAGI")


def stop_checked(server):
    """Stops a server still running; it must exit 0 with nothing cut short."""
    try:
        if server.proc.poll() is None:
            assert server.stop()[1] == 0, server.log().decode(errors="replace")
    finally:
        server.kill()


@pytest.fixture(scope="session")
def shared_server(program, tmp_path_factory):
    """A server with the default options, for cases that need nothing else."""
    server = FastAgiServer(program, tmp_path_factory.mktemp("shared") / "server.log").start()
    yield server
    stop_checked(server)


@pytest.fixture
def start_server(program, tmp_path):
    """Starts a server of this test's own: start_server(*options, **keywords)
    as for FastAgiServer. At the end each one still running is stopped and
    checked."""
    started = []

    def start(*options, ready=None, **keywords):
        server = FastAgiServer(program, tmp_path / ("server-%d.log" % len(started)), options,
                               **keywords)
        started.append(server)
        return server.start(**({"ready": ready} if ready else {}))

    yield start
    for server in started:
        stop_checked(server)


@pytest.fixture
def api():
    with SampleApi() as server:
        yield server


@pytest.fixture
def held_api():
    """Holds every reply until released (or a minute has passed)."""
    with HoldingApi() as server:
        yield server
