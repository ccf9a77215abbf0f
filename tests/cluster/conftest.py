"""Several servers on one PostgreSQL outbox, and the throwaway PostgreSQL
cluster under them: nodes killed, paused and cut off, the database killed
and failed over.

Everything runs inside a private network and mount namespace, started as
`unshare -mn python3 -m pytest tests/cluster`: the databases listen on the
namespace's own loopback, and the partitions' nftables rules are its own.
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


@pytest.fixture(scope="session", autouse=True)
def private_namespace(tmp_path_factory):
    namespace.enter("tests/cluster", str(tmp_path_factory.mktemp("namespace")), [])
