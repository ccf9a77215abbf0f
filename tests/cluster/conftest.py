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
sys.path.insert(0, HERE)

import namespace  # noqa: E402
from cluster_support import CUT_ADDRESS, Nodes  # noqa: E402


# The README's example databases, by name as there, on the namespace's
# loopback.
DATABASE_HOSTS = {"db1.example.net": "192.0.2.11", "db2.example.net": "192.0.2.12"}


@pytest.fixture(scope="session", autouse=True)
def private_namespace(tmp_path_factory):
    tmp = str(tmp_path_factory.mktemp("namespace"))
    namespace.enter("tests/cluster", tmp, [CUT_ADDRESS, *DATABASE_HOSTS.values()])
    # The hosts file bound over /etc/hosts: written in place, it shows
    # through the bind mount.
    with open(os.path.join(tmp, "hosts"), "a") as hosts:
        hosts.write("".join("%s %s\n" % (address, name)
                            for name, address in DATABASE_HOSTS.items()))


@pytest.fixture
def nodes(tmp_path):
    """Servers on a shared outbox, started by nodes.start(NAME, URI, ...)."""
    started = Nodes(tmp_path)
    yield started
    started.stop_all()
