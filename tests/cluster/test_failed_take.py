"""A take the node can't count on starts no attempt: one whose commit
fails (its leases rolled back) and one whose commit returns only after
the lease it wrote has nearly run out. Once the database keeps leases
again in time, each message reaches the web application once."""

import pytest

from cluster_support import LEASE, Deliveries, eventually, heard, sessions_of, storm
from flaky_api import FlakyApi
from pg_cluster import PgCluster

MESSAGES = 2
# Checked at the commit, after the take's UPDATE has given the node its
# rows: a node that attempted those would send what no lease covers.
TRIGGER = """
CREATE FUNCTION lease_check() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN %s; RETURN NULL; END$$;
CREATE CONSTRAINT TRIGGER lease_check AFTER UPDATE ON hollowmere_outbox
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.lease_node IS NOT NULL)
  EXECUTE FUNCTION lease_check();
"""
CASES = {
    "commit fails": ("RAISE EXCEPTION 'no lease now'", b"ERROR: reading the outbox failed"),
    # Past the time the node needs left on a lease to start an attempt.
    "commit late": ("PERFORM pg_sleep(%g)" % (0.8 * LEASE), b"taken too late"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_take_not_kept_in_time_sends_nothing(nodes, tmp_path, case):
    body, logged = CASES[case]
    with PgCluster() as pg, FlakyApi(log_path=tmp_path / "api.jsonl") as api:
        uri = pg.uri()
        node = nodes.start("only", uri)
        pg.primary.sql(TRIGGER % body)
        log = tmp_path / "load.jsonl"
        sessions = sessions_of(storm(node, api.url, log, "m-", sessions=MESSAGES), log)
        assert {heard(s) for s in sessions} == {"QUEUED"}
        eventually(lambda: logged in node.log(), "the take refused")
        assert not api.requests
        pg.primary.sql("DROP TRIGGER lease_check ON hollowmere_outbox")
        nodes.drained(uri)

    deliveries = Deliveries(tmp_path / "api.jsonl")
    deliveries.assert_all_delivered(s["msgqueueid"] for s in sessions)
    assert not deliveries.twice()
