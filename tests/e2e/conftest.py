"""Every case that makes sense for both ways the PBX runs the script runs
over both: `agi` runs the program over pipes, or runs the same dialplan step
against a hollowmere_fastagi server (one per distinct environment, since a
server reads its environment once, at start). Cases only a process has
(argv, exit status 1, SIGPIPE, closing standard input) are marked
`pipe_only` and run over pipes alone."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))

from agi_host import run_agi, run_fastagi  # noqa: E402
from built_program import built_program  # noqa: E402
from certs import make_test_pki  # noqa: E402
from fastagi_process import FastAgiServer  # noqa: E402
from sample_api import SampleApi  # noqa: E402

TRANSPORTS = ("pipe", "fastagi")


def pytest_configure(config):
    config.addinivalue_line("markers", "pipe_only: only a process has what the case needs")


def pytest_generate_tests(metafunc):
    if "transport" in metafunc.fixturenames:
        metafunc.parametrize("transport", TRANSPORTS)


def pytest_collection_modifyitems(config, items):
    kept, dropped = [], []
    for item in items:
        over_fastagi = getattr(item, "callspec", None) and item.callspec.params.get("transport") == "fastagi"
        (dropped if over_fastagi and item.get_closest_marker("pipe_only") else kept).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


@pytest.fixture(scope="session")
def program():
    return built_program("HOLLOWMERE_AGI", "hollowmere_agi")


@pytest.fixture(scope="session")
def server_program():
    return built_program("HOLLOWMERE_FASTAGI", "hollowmere_fastagi")


class FastAgiServers:
    """One server per environment, started when first needed; each run gets
    a unique channel ID, so its part of the shared log can be found."""

    def __init__(self, directory, program):
        self.directory = directory
        self.program = program
        self.servers = {}
        self.runs = {}

    def run(self, env, args, **options):
        key = tuple(sorted(env.items()))
        if key not in self.servers:
            log = self.directory / ("server-%d.log" % len(self.servers))
            self.servers[key] = FastAgiServer(self.program, log, env=env).start()
            self.runs[key] = 0
        server = self.servers[key]
        self.runs[key] += 1
        tag = "1700000000.%d" % sum(self.runs.values())
        mark = server.mark()
        run = run_fastagi(server.address, args, values={"agi_uniqueid": tag}, **options)
        # Its log lines are written before the connection closes.
        run.stderr = server.session_log(mark, tag)
        return run

    def stop(self):
        """Stops every server; each must exit 0 having served every run made
        on it, none cut short."""
        stopped = {key: server.stop() for key, server in self.servers.items()}
        return [(dict(key), served) for key, served in stopped.items()
                if served != (self.runs[key], 0)]


@pytest.fixture(scope="session")
def fastagi_servers(tmp_path_factory, server_program):
    servers = FastAgiServers(tmp_path_factory.mktemp("fastagi"), server_program)
    try:
        yield servers
        assert servers.stop() == []
    finally:
        for server in servers.servers.values():
            server.kill()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def api():
    with SampleApi() as server:
        yield server


@pytest.fixture
def agi(transport, program, fastagi_servers):
    """Runs the script for one message as the PBX would, in an environment
    of our own: over pipes, or on a FastAGI server started with it.

    Only PATH and TZ are set unless a test adds more, so no proxy or
    certificate setting of the machine running the tests leaks in. Over
    FastAGI the run's stderr is the server's log for that session, its tag
    taken out: the same lines the program writes.
    """
    def run(args, *, env=None, **options):
        full_env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
        full_env.update(env or {})
        options.setdefault("timeout", 90)
        if transport == "pipe":
            return run_agi(program, args, env=full_env, **options)
        return fastagi_servers.run(full_env, args, **options)
    return run
