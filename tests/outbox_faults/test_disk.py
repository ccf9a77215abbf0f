"""The disk under the outbox failing it: full, the outbox at its own limit,
a sync that fails, a sync that lags, the outbox removed under the server. A message that can't be committed is
a FAILURE with both causes, never QUEUED; what was committed before stays
and is delivered once the API answers; the server goes on once the disk
does."""

import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from outbox_support import NOT_KEPT, Api, drained, happens, outbox, queued, session, wait_until

# Why the first attempt did not get the message through, or why there was
# none: the API answers 503 throughout.
CAUSE = r"(the API answered HTTP 503|not sent: the API at \S+ has been failing for \d+ s \(.+\))"


def not_kept(server, url, names, store_error, body="hello"):
    """Sessions at once whose messages can't be committed: each must hear
    FAILURE with both causes."""
    with ThreadPoolExecutor(len(names)) as pool:
        ends = list(pool.map(lambda name: session(server, url, name, body=body), names))
    for status, result in ends:
        assert status == "FAILURE" and re.fullmatch(CAUSE + re.escape(NOT_KEPT) + store_error,
                                                    result or ""), (status, result)


def delivered_once(api, program, outbox_dir, names):
    api.status = 200
    drained(program, outbox_dir)
    assert sorted(api.delivered()) == sorted(names)


@pytest.fixture
def small_disk(outbox_dir):
    """The outbox directory on a file system of its own, 512 KiB."""
    outbox_dir.mkdir(mode=0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "outbox",
                    str(outbox_dir)], check=True)
    yield outbox_dir
    # Lazily: a server still holds its files until it has stopped.
    subprocess.run(["umount", "-l", str(outbox_dir)], check=True)


def fill(directory):
    """Takes every byte left on the file system; returns the filler."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as e:
                assert e.errno == 28, e  # ENOSPC
    return filler


def test_a_full_disk_gives_failure_and_keeps_what_was_committed(small_disk, start_server,
                                                                program):
    with Api() as api:
        server = start_server("--retry-min", "1", "--retry-max", "2")
        kept = ["kept-%d" % n for n in range(3)]
        for name in kept:
            queued(server, api.url, name)
        filler = fill(small_disk)
        not_kept(server, api.url, ["full-%d" % n for n in range(4)],
                 "the disk holding the outbox is full")
        filler.unlink()
        queued(server, api.url, "after")
        delivered_once(api, program, small_disk, kept + ["after"])


def test_the_api_back_while_the_disk_is_full_gets_each_message_once(small_disk, start_server,
                                                                    program):
    with Api() as api:
        server = start_server("--retry-min", "1", "--retry-max", "2")
        kept = ["kept-%d" % n for n in range(3)]
        for name in kept:
            queued(server, api.url, name)
        filler = fill(small_disk)
        api.status = 200
        wait_until(lambda: set(api.delivered()) == set(kept), "each message delivered")
        # Their removals can't be recorded while the disk is full: over two
        # more passes of the redelivery, none may be sent again.
        assert not happens(lambda: len(api.delivered()) > len(kept), within=2.5), \
            api.delivered()
        filler.unlink()
        drained(program, small_disk)
        assert sorted(api.delivered()) == kept


def test_the_outbox_at_its_limit_gives_failure_until_there_is_room_again(start_server, program,
                                                                         outbox_dir):
    limit = 1048576
    body = "x" * 50000
    with Api() as api:
        server = start_server("--outbox-max-bytes", str(limit))
        kept = []
        while True:
            name = "big-%d" % len(kept)
            status, result = session(server, api.url, name, body=body)
            if status != "QUEUED":
                break
            kept.append(name)
            assert len(kept) < 30, "1 MiB holds no %d messages of 50 kB" % len(kept)
        assert len(kept) >= 10 and status == "FAILURE", (kept, status, result)
        assert re.fullmatch(CAUSE + re.escape(NOT_KEPT + "the outbox is at its limit of %d bytes"
                                              % limit), result), result
        delivered_once(api, program, outbox_dir, kept)
        # Delivered messages make room for new ones.
        api.status = 503
        for n in range(len(kept)):
            queued(server, api.url, "again-%d" % n, body=body)


def test_a_failing_sync_gives_failure_never_queued(start_server, program, outbox_dir,
                                                   sync_fault):
    with Api() as api:
        server = start_server("--retry-min", "1", "--retry-max", "2", env=sync_fault.env)
        queued(server, api.url, "before")
        sync_fault.set("fail")
        not_kept(server, api.url, ["unsynced-%d" % n for n in range(4)],
                 "the outbox store failed: disk I/O error")
        sync_fault.clear()
        queued(server, api.url, "after")
        delivered_once(api, program, outbox_dir, ["before", "after"])


def test_a_server_stopped_while_its_syncs_lag_stops_cleanly_and_loses_nothing(
        start_server, program, outbox_dir, sync_fault):
    names = ["lagging-%d" % n for n in range(40)]
    with Api() as api:
        server = start_server(env=sync_fault.env)
        for name in names:
            queued(server, api.url, name)
        server.stop()
        # Stopped with redelivery under way: past half of the first 32
        # delivered, the next are being read, behind removals that wait on
        # the disk.
        api.status = 200
        sync_fault.set("slow")
        server = start_server(env=sync_fault.env)
        server.wait_for(rb"(?s)(outbox entry \d+ delivered.*?){17}")
        assert server.stop()[1] == 0
        sync_fault.clear()
        start_server()
        drained(program, outbox_dir)
    assert sorted(set(api.delivered())) == sorted(names)
    keys = {}
    for msgqueueid, key, _ in api.requests:
        assert keys.setdefault(msgqueueid, key) == key


@pytest.mark.parametrize("removed", ["directory", "database"])
def test_an_outbox_removed_under_the_server_is_never_answered_queued(start_server, program,
                                                                     outbox_dir, removed):
    with Api() as api:
        server = start_server("--retry-min", "1", "--retry-max", "2")
        queued(server, api.url, "before")
        if removed == "directory":
            shutil.rmtree(outbox_dir)
        else:
            (outbox_dir / "outbox.db").unlink()
        not_kept(server, api.url, ["gone-%d" % n for n in range(5)],
                 r"the outbox file \S+/outbox\.db was removed or replaced while the server had "
                 r"it open; no new entry can be kept until the server is restarted, which starts "
                 r"a new outbox")
        assert server.log().count(b"ERROR: the outbox file") == 1
        # What the old file held heard QUEUED: it is still delivered.
        api.status = 200
        wait_until(lambda: api.delivered() == ["before"], "the message queued before delivered")
        server.stop()
        api.status = 503
        server = start_server()
        queued(server, api.url, "after")
        assert [entry["msgqueueid"] for entry in outbox(program, outbox_dir)] == ["after"]
