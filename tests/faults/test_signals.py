"""The host hangs up while the program waits on the network: SIGHUP ends
it there and then, as its default action, with nothing written.

(A reader that goes away ending the run by SIGPIPE, also when started with
SIGPIPE ignored, is covered by the end-to-end tests.)"""

import os
import signal
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from agi_host import run_agi
from fault_support import WAIT, ScriptedServer
from netbed_support import ARGS, HOSTS


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "the program never got that far"
        time.sleep(0.02)


# scheme, whether the silent server reads the request: over http the
# program waits for a reply that never comes; over https for a handshake
# that never comes (well inside its ten-second limit)
@pytest.mark.parametrize("scheme, read_request", [("http", True), ("https", False)],
                         ids=["reply never comes", "handshake never answered"])
def test_sighup_during_a_request_ends_the_run_at_once(program, ca, tmp_path, default_sighup,
                                                      scheme, read_request):
    pid_file = tmp_path / "pid"
    wrapper = tmp_path / "hollowmere_agi"
    # exec keeps the process id, so the file names the program itself.
    wrapper.write_text('#!/bin/sh\necho $$ > "%s"\nexec "%s" "$@"\n' % (pid_file, program))
    wrapper.chmod(0o755)
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "SSL_CERT_FILE": ca.cert}
    with ScriptedServer([WAIT], host=HOSTS["api.example.test"],
                        read_request=read_request) as server, ThreadPoolExecutor(1) as pool:
        url = "%s://api.example.test:%d" % (scheme, server.port)
        running = pool.submit(run_agi, str(wrapper), ["tok", url, *ARGS], env=env, timeout=60)
        wait_for(lambda: (server.received if read_request else server.accepted)
                 or running.done())
        time.sleep(0.2)  # let it settle into waiting
        assert not running.done()
        hung_up = time.monotonic()
        os.kill(int(pid_file.read_text()), signal.SIGHUP)
        run = running.result(timeout=30)
        took = time.monotonic() - hung_up
    assert run.returncode == -signal.SIGHUP
    assert (run.commands, run.stderr) == ([], b"")
    assert took < 5, f"ended {took:.1f} s after the hang-up"
