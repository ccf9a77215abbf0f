import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))

from fastagi_process import FastAgiServer  # noqa: E402


def _built(variable, relative):
    """A program from the environment, or from build/ by its path there."""
    path = os.environ.get(variable) or os.path.join(REPO, "build", relative)
    if not os.access(path, os.X_OK):
        pytest.fail("no program at %s (set %s or build it)" % (path, variable))
    return path


@pytest.fixture(scope="session")
def load_program():
    return _built("FASTAGI_LOAD", "bench/fastagi/fastagi_load")


@pytest.fixture
def standin():
    """The stand-in server on a port of its own; yields "127.0.0.1:PORT"."""
    proc = subprocess.Popen([_built("FASTAGI_STANDIN", "bench/fastagi/fastagi_standin"),
                             "--listen", "127.0.0.1:0", "--threads", "1"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on "), line
        yield line.split()[-1]
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.fixture
def fastagi_server(tmp_path):
    """Starts hollowmere_fastagi on a free loopback port with the options
    given; returns the FastAgiServer."""
    program = _built("HOLLOWMERE_FASTAGI", "hollowmere_fastagi")
    started = []

    def start(*options):
        server = FastAgiServer(program, tmp_path / ("server-%d.log" % len(started)),
                               ["--threads", "2", *options]).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()
