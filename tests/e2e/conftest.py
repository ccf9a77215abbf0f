import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))

from agi_host import run_agi  # noqa: E402
from certs import make_test_pki  # noqa: E402
from sample_api import SampleApi  # noqa: E402


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("HOLLOWMERE_AGI") or os.path.join(REPO, "build", "hollowmere_agi")
    if not os.access(path, os.X_OK):
        pytest.fail("no program to test at %s (set HOLLOWMERE_AGI or build it)" % path)
    return path


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def api():
    with SampleApi() as server:
        yield server


@pytest.fixture
def agi(program):
    """Runs the program as the PBX would, in an environment of our own.

    Only PATH and TZ are set unless a test adds more, so no proxy or
    certificate setting of the machine running the tests leaks in.
    """
    def run(args, *, env=None, **options):
        full_env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
        full_env.update(env or {})
        options.setdefault("timeout", 90)
        return run_agi(program, args, env=full_env, **options)
    return run
