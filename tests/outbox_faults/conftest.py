"""The outbox's faults: kill -9 during a storm, a full disk, a failing sync,
a damaged store, and what a server started on an outbox left by another
finds there.

Everything here runs inside a private network and mount namespace, started
as `unshare -mn python3 -m pytest tests/outbox_faults`: the small file
systems the disk cases mount are the namespace's own, and no request leaves
it. The session refuses to start anywhere else.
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
from store_pass import fresh_outbox, pg_cluster, pytest_runtest_setup  # noqa: E402,F401


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: long under memcheck (storms of sessions, servers started and killed "
                   "over and over); left out there")
    config.addinivalue_line(
        "markers", "directory: of an outbox in a directory alone (its disk, its syncs)")


@pytest.fixture(scope="session", autouse=True)
def private_namespace(tmp_path_factory):
    namespace.enter("tests/outbox_faults", str(tmp_path_factory.mktemp("namespace")), [])


@pytest.fixture(scope="session")
def program():
    return built_program("HOLLOWMERE_FASTAGI", "hollowmere_fastagi")


@pytest.fixture
def outbox_dir(tmp_path, pg_cluster):
    """This test's outbox: a directory, or the PostgreSQL pass's database."""
    return fresh_outbox(tmp_path / "outbox", pg_cluster)


@pytest.fixture
def start_server(program, tmp_path, outbox_dir):
    """Starts a server of this test's own on `outbox_dir` (or the outbox
    its options name): start_server(*options, env=...). At the end each one
    still running is stopped and must exit 0; one a test killed is left."""
    started = []

    def start(*options, env=None):
        if "--outbox" not in options:
            options = ("--outbox", str(outbox_dir), *options)
        server = FastAgiServer(program, tmp_path / ("server-%d.log" % len(started)),
                               ("--threads", "2", *options), env=env)
        started.append(server)
        return server.start()

    yield start
    for server in started:
        try:
            if server.proc.poll() is None:
                assert server.stop()[1] == 0, server.log().decode(errors="replace")
        finally:
            server.kill()


class SyncFault:
    """The server's syncs going wrong on demand, through the preloaded shim
    (fsync_fault.c): start the server with `env`, then set("fail"),
    set("slow") or clear()."""

    def __init__(self, library, trigger):
        self.trigger = trigger
        self.env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "LD_PRELOAD": library,
                    "HOLLOWMERE_FSYNC_FAULT_TRIGGER": str(trigger)}
        # A sanitized server would refuse to start with the shim loaded
        # ahead of its runtime; the sanitizers' own options still apply.
        sanitizers = os.environ.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (sanitizers + ":" if sanitizers else "") + \
            "verify_asan_link_order=0"
        if "UBSAN_OPTIONS" in os.environ:
            self.env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]

    def set(self, fault):
        self.trigger.write_text(fault)

    def clear(self):
        self.trigger.unlink(missing_ok=True)


@pytest.fixture
def sync_fault(tmp_path):
    return SyncFault(built_program("HOLLOWMERE_FSYNC_FAULT", "libfsync_fault.so"),
                     tmp_path / "sync-fault")
