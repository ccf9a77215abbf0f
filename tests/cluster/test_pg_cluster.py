"""The throwaway PostgreSQL cluster the cluster tests stand on: the servers'
role gets in by its password file alone, a commit survives kill -9 and the
loss of the primary, and nothing outlives the cluster."""

import os

import pytest

from pg_cluster import PgCluster, PgError

TABLE = "CREATE TABLE IF NOT EXISTS kept (n integer);"


def test_password_file_is_the_only_way_in():
    with PgCluster(tcp=True) as pg:
        assert oct(os.stat(pg.passfile).st_mode & 0o777) == "0o600"
        for uri in (pg.uri(), pg.uri(tcp=True)):
            assert pg.psql(uri, "SELECT current_user") == [["hollowmere"]]
        with pytest.raises(PgError, match="password"):
            pg.psql(pg.uri(tcp=True, passfile=False), "SELECT 1")
        assert pg.primary.sql("SHOW synchronous_commit") == [["on"]]


def test_commit_survives_kill_and_restart():
    with PgCluster() as pg:
        pg.psql(pg.uri(), TABLE + "INSERT INTO kept VALUES (1);")
        pg.primary.kill()
        assert not pg.primary.running()
        pg.primary.start()
        assert pg.psql(pg.uri(), "SELECT n FROM kept") == [["1"]]


def test_standby_keeps_each_commit_and_takes_over():
    with PgCluster(tcp=True, standby=True) as pg:
        both = pg.uri(pg.primary, pg.standby, tcp=True, target_session_attrs="read-write")
        pg.psql(both, TABLE + "INSERT INTO kept VALUES (1);")
        pg.primary.kill()
        with pytest.raises(PgError):
            pg.psql(both, "SELECT 1")  # the standby alone is read-only
        pg.standby.promote()
        assert pg.psql(both, "INSERT INTO kept VALUES (2); SELECT n FROM kept ORDER BY n") \
            == [["1"], ["2"]]


def test_nothing_outlives_the_cluster():
    with PgCluster(lifetime=2) as pg:
        root, proc = pg.root, pg.primary.proc
        # Left alone, as by a crashed test: it shuts itself down.
        proc.wait(30)
        assert not pg.primary.running()
    assert not os.path.exists(root)
    with PgCluster() as pg:
        root, pgid = pg.root, pg.primary.proc.pid
    assert not os.path.exists(root)
    with pytest.raises(ProcessLookupError):
        os.killpg(pgid, 0)
