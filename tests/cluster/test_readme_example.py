"""The README's "A cluster of servers", run as written: its SRV records
reach the servers' port in priority order; its drop-in is the packaged
unit with the database in place of the directory; and its command line,
on databases set as its postgresql.conf lines say and reached by the names,
TLS and password credential it gives, keeps messages through a failover."""

import os
import re
import shlex
import shutil

import pytest

from cluster_support import Deliveries, Nodes, heard, sessions_of, storm
from conftest import DATABASE_HOSTS
from fastagi_process import FastAgiServer
from flaky_api import FlakyApi
from pg_cluster import PgCluster

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRV = re.compile(r"_agi\._tcp\.(\S+)\. \d+ IN SRV (\d+) \d+ (\d+) (\S+)\.")
PACKAGED_OUTBOX = "--outbox /var/lib/hollowmere"


def blocks():
    """The code blocks of the README's section, by their language."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    section = text.split("\n### A cluster of servers\n", 1)[1].split("\n### ", 1)[0]
    found = {}
    for language, body in re.findall(r"(?m)^```(\w*)\n(.*?)^```$", section, re.S):
        found.setdefault(language, []).append(body)
    return found


def settings(conf):
    return dict(re.findall(r"(?m)^(\w+) = '?([^'\n]*)'?$", conf))


@pytest.fixture(scope="module")
def example():
    return blocks()


def test_the_records_and_the_unit_are_the_packaged_ones(example):
    records = [SRV.fullmatch(line) for line in example[""][0].splitlines()]
    assert all(records) and len({r.group(1) for r in records}) == 1
    assert sorted(int(r.group(2)) for r in records) == [int(r.group(2)) for r in records]
    assert {r.group(3) for r in records} == {"4573"}
    dropin = example["ini"][0].splitlines()
    assert dropin[:3] == ["[Service]", "LoadCredential=pgpass:/etc/hollowmere/pgpass", "ExecStart="]
    with open(os.path.join(REPO, "systemd", "hollowmere_fastagi.service.in")) as f:
        [packaged] = re.findall(r"(?m)^ExecStart=(.*)$", f.read())
    command = dropin[3].removeprefix("ExecStart=")
    outbox = re.search(r"--outbox (\S+) --node \S+", command).group(0)
    packaged = packaged.replace("@HOLLOWMERE_FASTAGI_PROGRAM@", "/usr/sbin/hollowmere_fastagi")
    assert command == packaged.replace(PACKAGED_OUTBOX, outbox)


def test_the_example_keeps_messages_through_a_failover(example, tmp_path):
    conf = settings(example[""][1])
    command = shlex.split(example["ini"][0].splitlines()[3].removeprefix("ExecStart="))
    uri = command[command.index("--outbox") + 1]
    port = int(re.search(r"@db1\.example\.net:(\d+),", uri).group(1))
    # Where systemd would put the credentials, and the files the example
    # names under /etc/hollowmere, in this test's own folder.
    credentials, etc = tmp_path / "credentials", tmp_path / "etc-hollowmere"
    credentials.mkdir()
    etc.mkdir()
    (credentials / "hollowmere_fastagi.conf").write_text("")
    with PgCluster(addresses=[DATABASE_HOSTS["db1.example.net"]], standby=True,
                   standby_addresses=[DATABASE_HOSTS["db2.example.net"]],
                   standby_name=conf.pop("synchronous_standby_names"), port=port,
                   tls=list(DATABASE_HOSTS), settings=conf) as pg, \
            FlakyApi(log_path=tmp_path / "api.jsonl") as api:
        assert pg.primary.sql("SHOW synchronous_commit") == [[conf["synchronous_commit"]]]
        shutil.copy(pg.passfile, credentials / "pgpass")
        shutil.copy(pg.ca_file, etc / "db-ca.crt")
        program = Nodes(tmp_path).program
        argv = [arg.replace("${CREDENTIALS_DIRECTORY}", str(credentials))
                   .replace("/etc/hollowmere/", str(etc) + "/") for arg in command[1:]]
        options = ["--retry-min", "1", "--retry-max", "2"]
        node = FastAgiServer(program, tmp_path / "relay-a.log",
                             [*argv[:argv.index("$HOLLOWMERE_FASTAGI_OPTIONS")], *options],
                             env={"PATH": "/usr/bin:/bin", "TZ": "UTC",
                                  "CREDENTIALS_DIRECTORY": str(credentials)}).start()
        try:
            assert b"host db1.example.net,db2.example.net port %d,%d" % (port, port) in node.log()
            api.set_mode("down")
            log = tmp_path / "load.jsonl"
            sessions = sessions_of(storm(node, api.url, log, "m-", sessions=20), log)
            assert {heard(s) for s in sessions} == {"QUEUED"}
            pg.primary.kill()
            pg.standby.promote()
            api.set_mode("ok")
            Nodes(tmp_path).drained(pg.uri(pg.standby, tcp=True))
            node.stop()
        finally:
            node.kill()
    assert pg.password.encode() not in node.log()
    deliveries = Deliveries(tmp_path / "api.jsonl")
    deliveries.assert_all_delivered(s["msgqueueid"] for s in sessions)
    deliveries.assert_one_key_each()
