"""What the TLS client offers, how long it waits for a handshake, and how
it waits for a slow reply."""

import re
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from netbed_servers import client_hello_alpn
from netbed_support import SILENT_TLS, api_url, describe

SILENT = f"https://api.example.test:{SILENT_TLS[1]}"
HTTPS = "https://api.example.test:8443"


def test_tls_offers_h2_first_and_gives_up_on_a_silent_handshake(bed, run_program):
    start = time.monotonic()
    run = run_program(SILENT, timeout=90)
    waited = time.monotonic() - start
    assert run.channel_result == "FAILURE", describe(bed, run)
    assert run.result.startswith(f'Post "{api_url(SILENT)}": '), run.result
    (hello,) = bed.silent.received
    assert client_hello_alpn(bytes(hello)) == ["h2", "http/1.1"]
    # The handshake has ten seconds of its own, well inside the thirty that
    # connecting may take: a server that accepts and then says nothing is
    # given up on after about ten.
    assert 8 < waited < 25, f"gave up after {waited:.1f} s"


def keepalive_seconds(local_port, tries=40):
    """Seconds until the first keep-alive probe on the namespace's TCP
    connection from `local_port`, or None when it has no keep-alive timer.
    While a segment waits for its ACK the socket shows its retransmission
    timer instead, so that is waited out (up to two seconds)."""
    for _ in range(tries):
        out = subprocess.run(["ss", "-tno", "state", "established"], capture_output=True,
                             text=True, timeout=30).stdout
        lines = [line for line in out.splitlines()
                 if len(line.split()) >= 3 and line.split()[2].endswith(f":{local_port}")]
        if not lines:
            raise AssertionError(f"no connection from port {local_port} in:\n{out}")
        found = re.search(r"timer:\(keepalive,(?:(\d+)min)?(\d+)(?:\.\d+)?sec", lines[0])
        if found:
            return int(found.group(1) or 0) * 60 + int(found.group(2))
        if "timer:(on," not in lines[0]:
            return None
        time.sleep(0.05)
    return None


def test_slow_reply_is_waited_for_on_a_kept_alive_connection(bed, run_program):
    release = threading.Event()
    bed.api.reply(api_url(HTTPS), body="late but here", hold=release)
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(run_program, HTTPS)
        deadline = time.monotonic() + 30
        while not bed.api.requests and time.monotonic() < deadline and not running.done():
            time.sleep(0.05)
        assert bed.api.requests, describe(bed)
        arrived = time.monotonic()
        seconds = keepalive_seconds(bed.api.requests[0].peer_port)
        # Longer than the handshake's ten seconds: waiting for the reply has
        # no limit of its own.
        time.sleep(max(0, arrived + 12 - time.monotonic()))
        release.set()
        run = running.result(timeout=60)
    assert (run.channel_result, run.result) == ("SUCCESS", "late but here"), describe(bed, run)
    assert seconds is not None and 20 <= seconds <= 30, seconds
