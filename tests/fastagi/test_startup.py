"""Where the server listens, and what stops it from starting."""

import socket
import subprocess

import pytest

from fastagi_support import session, ten_args

FASTAGI_PORT = 4573


def test_default_addresses_one_of_which_is_taken(start_server, api):
    # Nothing else in this namespace listens on the default port, so the
    # defaults can be tried; with [::1]:4573 taken the server says so and
    # serves on 127.0.0.1:4573.
    with socket.create_server(("::1", FASTAGI_PORT), family=socket.AF_INET6):
        server = start_server(port=FASTAGI_PORT)
        assert b"could not listen on [::1]:4573: " in server.log()
        assert b"listening on 127.0.0.1:4573;" in server.log()
        run = session(server, ten_args(api.url), "default-address")
        assert run.variables["CHANNEL_RESULT"] == "SUCCESS"


# The options, the exit status, and what standard error must hold.
BAD_STARTS = {
    "unknown option": (["--listn", "127.0.0.1:4574"], 2, b"--listn"),
    "not a number": (["--max-sessions", "many"], 2, b"many"),
    "an address it can't open": (["--listen", "192.0.2.99:4574"], 1,
                                 b"could not listen on 192.0.2.99:4574: "),
}


@pytest.mark.parametrize("options, status, said", BAD_STARTS.values(), ids=BAD_STARTS)
def test_a_start_that_cannot_work_fails_at_once(program, options, status, said):
    done = subprocess.run([program, *options], capture_output=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    assert (done.returncode, said in done.stderr) == (status, True), done.stderr
    assert b"listening on" not in done.stderr
