"""What only an outbox in PostgreSQL has: a URI that may not carry a
password, a schema with a version, the database going away under the
server and coming back, and the store's gauges. Run in the PostgreSQL pass
alone."""

import re
import subprocess
import urllib.request

import pytest
from conftest import SHARED
from fastagi_process import ServerError, free_port
from outbox_support import Api, Reply, closed_port, delivered, eventually, listed, queued, send

pytestmark = pytest.mark.skipif(not SHARED, reason="of an outbox in PostgreSQL")

PASSWORD = "Sw0rdf1sh-in-the-uri"


def test_a_password_in_the_uri_is_refused_and_never_shown(program, pg_cluster, outbox):
    uri = outbox.replace("hollowmere@", "hollowmere:%s@" % PASSWORD)
    server = [program, "--listen", "127.0.0.1:%d" % free_port("127.0.0.1"), "--outbox", uri]
    for argv in (server, [program, "outbox", "--outbox", uri, "list"]):
        done = subprocess.run(argv, capture_output=True, timeout=60)
        assert done.returncode == 1, done
        assert b"carries a password" in done.stderr
        assert PASSWORD.encode() not in done.stdout + done.stderr


def test_the_start_line_names_the_store_and_a_newer_schema_is_refused(start_server, pg_cluster,
                                                                       tmp_path):
    server = start_server("--node", "relay-a")
    assert re.search(rb"; outbox in postgresql host \S+ port \d+ database hollowmere user "
                     rb"hollowmere, node relay-a\n", server.log()), server.log()
    assert server.stop() == (0, 0)
    assert pg_cluster.primary.sql("SELECT version FROM hollowmere_outbox_version") == [["1"]]
    pg_cluster.primary.sql("UPDATE hollowmere_outbox_version SET version = 2")
    with pytest.raises(ServerError):
        start_server()
    assert (b"could not open the outbox: the outbox database has schema version 2, newer than "
            b"this server's 1") in (tmp_path / "server-1.log").read_bytes()


REFUSED = {
    "a lease not longer than the reply limit": (
        ("--lease", "20"), b"--reply-timeout (20 s) must be shorter than --lease (20 s)"),
    "a directory's bound": (
        ("--outbox-max-bytes", "2000000"),
        b"--outbox-max-bytes bounds an outbox directory; the database bounds its own"),
    "a lease for a directory": (
        ("--outbox", "/nonexistent/outbox", "--node", "relay-a"),
        b"--node needs --outbox postgresql://..."),
}


@pytest.mark.parametrize("options, said", REFUSED.values(), ids=REFUSED)
def test_options_that_cannot_hold_together_are_refused(program, outbox, options, said):
    done = subprocess.run([program, "--outbox", outbox, *options], capture_output=True,
                          timeout=30)
    assert (done.returncode, said in done.stderr) == (2, True), done.stderr


def test_the_database_away_is_never_queued_and_its_return_is_found(start_server, pg_cluster,
                                                                   tool):
    port = free_port("127.0.0.1")
    server = start_server("--metrics", "127.0.0.1:%d" % port)
    with Api(default=Reply(503)).start() as api, Api().start() as up:
        first, _ = queued(send(server, api.url, "1"))
        scrape = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10).read()
        assert b"hollowmere_fastagi_outbox_store_connected 1\n" in scrape
        assert re.search(rb"(?m)^hollowmere_fastagi_outbox_store_commits_total [1-9]", scrape)
        assert b'hollowmere_fastagi_outbox_entries{state="queued"} 1\n' in scrape

        pg_cluster.primary.kill()
        # Unreachable: the failure says both causes; reachable: sent now.
        down = "http://127.0.0.1:%d" % closed_port()
        for n in range(2):
            failed = send(server, down, "down-%d" % n)
            assert failed["CHANNEL_RESULT"] == "FAILURE", failed
            assert "could not be kept for redelivery: " in failed["RESULT"]
            assert "outbox database" in failed["RESULT"]
        sent = send(server, up.url, "sent-now")
        assert sent["CHANNEL_RESULT"] == "SUCCESS", sent
        assert server.log().count(b"ERROR: lost the outbox database") == 1
        scrape = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10).read()
        assert b"hollowmere_fastagi_outbox_store_connected 0\n" in scrape
        assert re.search(rb"(?m)^hollowmere_fastagi_outbox_store_commits_total [1-9]", scrape)

        pg_cluster.primary.start()
        # Found by the redelivery's next look, within the longest backoff.
        server.wait_for(rb"the outbox database is back: postgresql host ")
        again, _ = queued(send(server, api.url, "again"))
        assert server.log().count(b"ERROR: lost the outbox database") == 1
        assert server.log().count(b"ERROR: reading the outbox failed") <= 1
        api.default = Reply()
        for entry in (first, again):
            delivered(server, entry)
        eventually(lambda: listed(tool) == [], "the outbox empty")


def test_an_attempt_whose_entry_another_node_took_settles_nothing(start_server, pg_cluster,
                                                                  tool):
    with Api(delay=1.5).start() as api:
        server = start_server("--answer", "when-kept", "--node", "relay-a")
        kept = send(server, api.url, "fenced")
        assert kept["CHANNEL_RESULT"] == "QUEUED", kept
        eventually(lambda: api.requests, "the attempt under way")
        # As if relay-a's lease had lapsed and relay-b had taken the entry.
        pg_cluster.primary.sql("UPDATE hollowmere_outbox SET claim = claim + 1,"
                               " lease_node = 'relay-b', lease_until = now() + interval '1 hour'")
        server.wait_for(rb"outbox entry 1 was taken by another node while its lease here had "
                        rb"lapsed; this attempt's end is left to that node\n")
        assert pg_cluster.primary.sql(
            "SELECT id, claim, lease_node, attempts FROM hollowmere_outbox") == \
            [["1", "2", "relay-b", "0"]]
        # Any node's tools show who holds it.
        entry = listed(tool)[0]
        assert (entry["id"], entry["leased_to"]) == (1, "relay-b")
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", entry["lease_until"])
        assert b"\tleased to relay-b until " in tool("list").stdout
        assert b"\nlease: relay-b until " in tool("show", "1").stdout
