"""Three servers on one store with a backlog of 10,000, one killed with
kill -9 while it delivers: every entry is delivered, the others take up
the dead node's entries once its leases lapse, and a message goes twice
only if the dead node held its lease at the kill, under the same key."""

from cluster_support import TAKEN_WITHIN, Deliveries, eventually, heard, kill_hard, sessions_of, \
    storm
from flaky_api import FlakyApi
from pg_cluster import PgCluster

BACKLOG = 10_000


def test_the_others_take_up_a_killed_nodes_entries(nodes, tmp_path):
    with PgCluster() as pg, FlakyApi(log_path=tmp_path / "api.jsonl") as api:
        api.set_mode("down")  # after it took its port, to come back on
        uri = pg.uri()
        cluster = [nodes.start(name, uri) for name in ("a", "b", "c")]
        # The backlog: kept while the API is down, spread over the three.
        loads = [storm(node, api.url, tmp_path / ("load-%s.jsonl" % node.name), node.name + "-",
                       sessions=BACKLOG // 3 + (node.name == "a"), concurrency=96)
                 for node in cluster]
        sessions = sum((sessions_of(load, tmp_path / ("load-%s.jsonl" % node.name))
                        for load, node in zip(loads, cluster)), [])
        assert len(sessions) == BACKLOG
        assert {heard(s) for s in sessions} == {"QUEUED"}

        # Slow enough that every node has requests in flight when one dies,
        # and that the backlog outlasts the dead node's leases.
        api.set_mode("slow=0.1")
        eventually(lambda: len(api.requests) > BACKLOG // 4, "deliveries under way")
        victim = cluster[1]
        kill_hard(victim)
        held = nodes.leased_by(uri, victim.name)
        assert held, "the dead node held no lease at the kill"
        still_held = "SELECT count(*) FROM hollowmere_outbox WHERE lease_node = '%s'" % victim.name
        eventually(lambda: pg.primary.sql(still_held) == [["0"]],
                   "the dead node's entries taken up", TAKEN_WITHIN)
        nodes.drained(uri)

    deliveries = Deliveries(tmp_path / "api.jsonl")
    deliveries.assert_all_delivered(s["msgqueueid"] for s in sessions)
    deliveries.assert_one_key_each()
    assert deliveries.twice() <= held
