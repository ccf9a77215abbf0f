"""The outbox suites' PostgreSQL pass: with HOLLOWMERE_OUTBOX_STORE=postgresql
their cases run again on a store in a throwaway PostgreSQL cluster
(tools/pg_cluster.py) in place of a directory, but for those marked
`directory`. A suite's conftest takes the hook and the fixture below as
its own by importing them."""

import os

import pytest

SHARED = os.environ.get("HOLLOWMERE_OUTBOX_STORE") == "postgresql"


def pytest_runtest_setup(item):
    if SHARED and item.get_closest_marker("directory"):
        pytest.skip("of an outbox in a directory alone")


@pytest.fixture(scope="session")
def pg_cluster():
    """The database of the PostgreSQL pass, or None."""
    if not SHARED:
        yield None
        return
    from pg_cluster import PgCluster
    with PgCluster() as pg:
        yield pg


def fresh_outbox(directory, pg_cluster):
    """A test's outbox: `directory`, or in the PostgreSQL pass a URI of the
    database, its outbox tables gone."""
    if pg_cluster is None:
        return directory
    pg_cluster.primary.sql("DROP TABLE IF EXISTS hollowmere_outbox, hollowmere_outbox_version")
    return pg_cluster.uri()
