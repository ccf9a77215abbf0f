import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))

from built_program import built_program  # noqa: E402
from fastagi_process import FastAgiServer  # noqa: E402


@pytest.fixture(scope="session")
def load_program():
    return built_program("FASTAGI_LOAD", "bench/fastagi/fastagi_load")


@pytest.fixture
def standin():
    """The stand-in server on a port of its own; yields "127.0.0.1:PORT"."""
    proc = subprocess.Popen([built_program("FASTAGI_STANDIN", "bench/fastagi/fastagi_standin"),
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
    program = built_program("HOLLOWMERE_FASTAGI", "hollowmere_fastagi")
    started = []

    def start(*options):
        server = FastAgiServer(program, tmp_path / ("server-%d.log" % len(started)),
                               ["--threads", "2", *options]).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()
