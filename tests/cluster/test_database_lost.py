"""The database lost during a storm of sessions: killed with kill -9 and
started again, or a primary killed and its synchronous standby promoted.
A session hears QUEUED only for what the database committed, so nothing
reported QUEUED is lost; while no database takes writes, sessions hear
FAILURE with both causes, never QUEUED; and the nodes come back by
themselves, through a multi-host URI to whichever takes writes."""

import pytest

from cluster_support import Deliveries, eventually, heard, sessions_of, storm
from flaky_api import FlakyApi
from pg_cluster import PgCluster

STORM_SECONDS = 4
KEPT = "SELECT count(*) FROM hollowmere_outbox"


def kill_and_restart(pg):
    pg.primary.kill()
    pg.primary.start()


def kill_and_promote(pg):
    pg.primary.kill()
    pg.standby.promote()


def one_session(node, api_url, tmp_path, told):
    """What one more session heard, noted in `told`."""
    log = tmp_path / ("one-%s-%d.jsonl" % (node.name, len(told)))
    [session] = sessions_of(storm(node, api_url, log, "%s-one-%d-" % (node.name, len(told)),
                                  sessions=1, concurrency=1), log)
    told[session["msgqueueid"]] = heard(session)
    return told[session["msgqueueid"]]


LOSSES = {
    "killed and restarted": (kill_and_restart, {}),
    "failed over to the standby": (kill_and_promote, {"standby": True, "tcp": True}),
}


@pytest.mark.parametrize("lose, cluster", LOSSES.values(), ids=LOSSES)
def test_nothing_queued_is_lost(nodes, tmp_path, lose, cluster):
    with PgCluster(**cluster) as pg, FlakyApi(log_path=tmp_path / "api.jsonl") as api:
        servers = (pg.primary, pg.standby) if pg.standby else (pg.primary,)
        uri = pg.uri(*servers, tcp=bool(pg.standby), target_session_attrs="read-write")
        # The API down throughout the storm: a session hears QUEUED only
        # for what is kept.
        api.set_mode("down")
        cluster_nodes = [nodes.start(name, uri) for name in ("a", "b")]
        logs = [tmp_path / ("load-%s.jsonl" % node.name) for node in cluster_nodes]
        loads = [storm(node, api.url, log, node.name + "-", duration=STORM_SECONDS,
                       concurrency=32, rate=150)
                 for node, log in zip(cluster_nodes, logs)]
        # Lost once the storm is well under way, with most of it still to come.
        eventually(lambda: int(pg.primary.sql(KEPT)[0][0]) >= 200, "entries kept")
        lose(pg)
        sessions = sum((sessions_of(load, log) for load, log in zip(loads, logs)), [])
        told = {s["msgqueueid"]: heard(s) for s in sessions}
        assert set(told.values()) == {"QUEUED", "FAILURE"}, told
        for s in sessions:
            if heard(s) == "FAILURE":
                assert "could not be kept" in s["result"] and "onnect" in s["result"], s
        # Each node back by itself, on what takes writes now.
        for node in cluster_nodes:
            eventually(lambda: one_session(node, api.url, tmp_path, told) == "QUEUED",
                       "%s keeping again" % node.name)

        api.set_mode("ok")
        nodes.drained(uri)

    deliveries = Deliveries(tmp_path / "api.jsonl")
    deliveries.assert_all_delivered(m for m, what in told.items() if what == "QUEUED")
    deliveries.assert_one_key_each()
    assert not deliveries.twice()
