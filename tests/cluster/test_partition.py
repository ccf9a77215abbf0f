"""One node cut off from the database by an nftables drop rule, the other
not: the cut-off node's sessions are answered within its limits (the
message sent at once, never QUEUED), the other takes up its entries once
their leases lapse, and a message goes twice only if the cut-off node was
attempting it, or not yet sure it was kept, when the cut came."""

from cluster_support import CUT_ADDRESS, REPLY_TIMEOUT, TAKEN_WITHIN, Deliveries, Partition, \
    eventually, heard, sessions_of, storm
from flaky_api import FlakyApi
from pg_cluster import PgCluster

STORM_SECONDS = 4
# The longest a session may wait: the store's deadline on any exchange
# with the database (8 s), the reply limit, and a second to spare.
LIMIT = 8 + REPLY_TIMEOUT + 1
# A silent database noticed within 2 s instead of libpq's and the
# server's defaults, set as a site would in the URI.
SILENCE = {"tcp_user_timeout": "2000", "connect_timeout": "2", "keepalives_idle": "1",
           "keepalives_interval": "1", "keepalives_count": "2"}


def test_a_node_cut_off_from_the_database(nodes, tmp_path):
    with PgCluster(addresses=["127.0.0.1", CUT_ADDRESS]) as pg, \
            FlakyApi(log_path=tmp_path / "api.jsonl", mode="slow=0.3") as api:
        uri = pg.uri(tcp="127.0.0.1", **SILENCE)
        near = nodes.start("near", uri)
        far = nodes.start("far", pg.uri(tcp=CUT_ADDRESS, **SILENCE))
        logs = {node.name: tmp_path / ("load-%s.jsonl" % node.name) for node in (near, far)}
        loads = {node.name: storm(node, api.url, logs[node.name], node.name + "-",
                                  duration=STORM_SECONDS, concurrency=32, rate=80, timeout=LIMIT)
                 for node in (near, far)}
        eventually(lambda: nodes.leased_by(uri, "far"), "the far node attempting")
        with Partition(CUT_ADDRESS, pg.primary.port):
            # Read beyond the cut: what the far node held as it came.
            held = nodes.leased_by(uri, "far")
            sessions = {name: sessions_of(load, logs[name]) for name, load in loads.items()}
            still_held = "SELECT count(*) FROM hollowmere_outbox WHERE lease_node = 'far'"
            eventually(lambda: pg.primary.sql(still_held) == [["0"]],
                       "the far node's entries taken up", TAKEN_WITHIN)
        nodes.drained(uri)
        assert near.stop()[1] == 0 and far.stop()[1] == 0

    assert held, "the far node held no lease at the cut"
    told = {s["msgqueueid"]: heard(s) for s in sessions["near"] + sessions["far"]}
    assert {heard(s) for s in sessions["near"]} == {"QUEUED"}
    # The far node's sessions: kept before the cut, sent at once after it
    # (the API answers, so they hear it), none left waiting past the limit.
    assert {heard(s) for s in sessions["far"]} == {"QUEUED", "SUCCESS"}
    deliveries = Deliveries(tmp_path / "api.jsonl")
    deliveries.assert_all_delivered(m for m, what in told.items() if what in ("QUEUED", "SUCCESS"))
    deliveries.assert_one_key_each()
    in_doubt = {m for m, what in told.items() if what == "SUCCESS"}
    assert deliveries.twice() <= held | in_doubt
