import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def _built(variable, name):
    path = os.environ.get(variable) or os.path.join(REPO, "build", "bench", "fastagi", name)
    if not os.access(path, os.X_OK):
        pytest.fail("no %s at %s (set %s or build it)" % (name, path, variable))
    return path


@pytest.fixture(scope="session")
def load_program():
    return _built("FASTAGI_LOAD", "fastagi_load")


@pytest.fixture
def standin():
    """The stand-in server on a port of its own; yields "127.0.0.1:PORT"."""
    proc = subprocess.Popen([_built("FASTAGI_STANDIN", "fastagi_standin"),
                             "--listen", "127.0.0.1:0", "--threads", "1"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on "), line
        yield line.split()[-1]
    finally:
        proc.terminate()
        proc.wait(10)
