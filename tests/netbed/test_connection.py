"""What the TLS client offers and how long it waits for a handshake."""

import time

from netbed_servers import client_hello_alpn
from netbed_support import SILENT_TLS, api_url, describe

SILENT = f"https://api.example.test:{SILENT_TLS[1]}"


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
