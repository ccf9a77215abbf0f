import os
import socket
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))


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
    given; yields (process, "127.0.0.1:PORT", path of its log)."""
    program = _built("FASTAGI_SERVER", "hollowmere_fastagi")
    started = []

    def start(*options):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            address = "127.0.0.1:%d" % probe.getsockname()[1]
        log = tmp_path / ("server-%d.log" % len(started))
        with open(log, "wb") as sink:
            proc = subprocess.Popen([program, "--listen", address, "--threads", "2", *options],
                                    stderr=sink, env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
        started.append(proc)
        deadline = time.monotonic() + 10
        while b"listening on" not in log.read_bytes():
            assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.02)
        return proc, address, log

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
