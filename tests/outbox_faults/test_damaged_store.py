"""A damaged outbox: entries whose records were changed on disk, a page of
the store gone bad, a file that is no outbox at all, and a write torn by a
crash. None of them stops the server or holds back what is sound."""

import os
import pathlib
import re
import sqlite3
import struct
import zlib

import pytest

from outbox_support import Api, drained, happens, kill_hard, outbox, queued, record_fields


def sealed(content):
    """A record of `content` with a checksum that matches it."""
    return content + struct.pack("<I", zlib.crc32(content))


def flip_body_byte(blob):
    at = blob.index(b"body of ")
    return blob[:at] + bytes([blob[at] ^ 0x20]) + blob[at + 1:]


def body_longer_than_the_record(blob):
    at = blob.index(b"body of ") - 4
    return sealed(blob[:at] + struct.pack("<I", len(blob)) + blob[at + 4:-4])


DAMAGES = {
    "a byte of the body flipped": flip_body_byte,
    "cut short": lambda blob: blob[:len(blob) // 2],
    "nothing left": lambda blob: b"",
    "version 2, checksum good": lambda blob: sealed(b"\x02" + blob[1:-4]),
    "a length past the end, checksum good": body_longer_than_the_record,
    "a byte after the last field, checksum good": lambda blob: sealed(blob[:-4] + b"\0"),
}


# Slow syncs keep the outbox's reads waiting while the API answers: an
# entry delivered meanwhile must not be taken up again.
@pytest.mark.parametrize("slow", [False, True], ids=["syncs as they come", "slow syncs"])
def test_damaged_entries_are_set_aside_and_the_others_delivered_once(
        start_server, program, outbox_dir, sync_fault, slow):
    damaged = list(DAMAGES)
    # Sound entries before, between and after the damaged ones.
    names = ["sound-1", *damaged[:3], "sound-2", *damaged[3:], "sound-3"]
    with Api() as api:
        server = start_server(env=sync_fault.env)
        ids = {name: queued(server, api.url, name, body="body of " + name) for name in names}
        server.stop()
        with sqlite3.connect(outbox_dir / "outbox.db") as db:
            for name, damage in DAMAGES.items():
                (blob,) = db.execute("SELECT record FROM entry WHERE id = ?",
                                     (ids[name],)).fetchone()
                assert record_fields(blob)["msgqueueid"] == name.encode()
                db.execute("UPDATE entry SET record = ? WHERE id = ?", (damage(blob), ids[name]))
        db.close()

        api.status = 200
        if slow:
            sync_fault.set("slow")
        server = start_server(env=sync_fault.env)
        drained(program, outbox_dir)
        sync_fault.clear()
        assert sorted(api.delivered()) == ["sound-1", "sound-2", "sound-3"]
    assert {entry["id"]: entry["state"] for entry in outbox(program, outbox_dir, "dead")} == \
        {ids[name]: "quarantined" for name in damaged}
    for name in damaged:
        assert re.findall(rb"ERROR: outbox entry %d was set aside in quarantine: .*damaged"
                          % ids[name], server.log()) != [], name


def test_a_damaged_page_of_the_store_holds_back_only_the_entries_on_it(start_server,
                                                                       outbox_dir):
    # Each entry big enough to fill a page of the table on its own.
    names = ["paged-%02d" % n for n in range(20)]
    with Api() as api:
        server = start_server()
        for name in names:
            queued(server, api.url, name, body="body of %s " % name + "x" * 3000)
        server.stop()
        assert not (outbox_dir / "outbox.db-wal").exists()
        path = outbox_dir / "outbox.db"
        data = bytearray(path.read_bytes())
        (page_size,) = struct.unpack(">H", data[16:18])
        damaged = data.index(b"body of paged-10 ") // page_size * page_size
        data[damaged:damaged + page_size] = bytes(page_size)
        path.write_bytes(data)

        api.status = 200
        server = start_server()
        sound = set(names) - {"paged-10"}
        assert happens(lambda: set(api.delivered()) >= sound, within=10), \
            (api.delivered(), server.log().decode(errors="replace")[-2000:])


class RandomBytes:
    def make(self, path):
        self.bytes = os.urandom(20000)
        path.write_bytes(self.bytes)

    def kept(self, path):
        return path.read_bytes() == self.bytes


class AnotherProgramsDatabase:
    ROWS = [("front desk", "100")]

    def make(self, path):
        with sqlite3.connect(path) as db:
            db.execute("CREATE TABLE contacts(name TEXT, number TEXT)")
            db.executemany("INSERT INTO contacts VALUES(?, ?)", self.ROWS)
        db.close()

    def kept(self, path):
        with sqlite3.connect(path) as db:
            rows = db.execute("SELECT * FROM contacts").fetchall()
        db.close()
        return rows == self.ROWS


@pytest.mark.parametrize("file", [RandomBytes(), AnotherProgramsDatabase()],
                         ids=["random bytes", "another program's database"])
def test_a_file_that_is_no_outbox_is_moved_aside_and_a_new_one_started(start_server, outbox_dir,
                                                                        file):
    outbox_dir.mkdir(mode=0o700)
    file.make(outbox_dir / "outbox.db")
    with Api() as api:
        server = start_server()
        moved = re.search(rb"the outbox %s/outbox.db could not be read \(.+\); it was moved to "
                          rb"(%s/quarantine/outbox-\d{8}T\d{6}Z\.db) and a new outbox started\n"
                          % (re.escape(bytes(outbox_dir)), re.escape(bytes(outbox_dir))),
                          server.log())
        assert moved, server.log().decode(errors="replace")
        assert queued(server, api.url, "after") == 1
    assert file.kept(pathlib.Path(moved.group(1).decode()))


def test_a_commit_torn_by_a_crash_costs_only_itself(start_server, program, outbox_dir):
    with Api() as api:
        # No attempt after the first (the backoff is an hour), so that the
        # last commit in the log is the last message's.
        server = start_server("--retry-min", "3600", "--retry-max", "3600")
        names = ["torn-%d" % n for n in range(1, 6)]
        for name in names:
            queued(server, api.url, name)
        kill_hard(server)
        cut_last_frame(outbox_dir / "outbox.db-wal")

        api.status = 200
        server = start_server()
        drained(program, outbox_dir)
        assert sorted(api.delivered()) == names[:-1]


def cut_last_frame(wal):
    data = wal.read_bytes()
    (page_size,) = struct.unpack(">I", data[8:12])
    frame = 24 + page_size
    frames = (len(data) - 32) // frame
    assert frames >= 2 and len(data) == 32 + frames * frame, (len(data), page_size)
    with open(wal, "r+b") as f:
        f.truncate(32 + (frames - 1) * frame + frame // 2)
