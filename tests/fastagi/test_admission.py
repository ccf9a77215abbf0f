"""Who may start a session: peers on the allow list only, closed unheard
otherwise; and no more sessions at once than --max-sessions, the rest
refused with a failure line at once, so the PBX fails that step quickly."""

import re
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from fastagi_process import free_port
from fastagi_support import OTHER_PEER_V4, PEER_V4, PEER_V6, SERVER_V4, SERVER_V6, session, ten_args

LOOPBACK = "127.0.0.1"

# --allow options, then each peer: (its address, the server address it
# connects to, whether it is served).
ALLOW_LISTS = {
    "default: loopback only": ((), [(PEER_V4, SERVER_V4, False), (LOOPBACK, LOOPBACK, True)]),
    "one address": (("--allow=" + PEER_V4,), [(PEER_V4, SERVER_V4, True),
                                               (OTHER_PEER_V4, SERVER_V4, False),
                                               (LOOPBACK, LOOPBACK, False)]),
    "IPv6 block": (("--allow", "2001:db8::/64"), [(PEER_V6, SERVER_V6, True),
                                                    (PEER_V4, SERVER_V4, False)]),
}


@pytest.mark.parametrize("allow, peers", ALLOW_LISTS.values(), ids=ALLOW_LISTS)
def test_only_peers_on_the_allow_list_are_served(start_server, api, allow, peers):
    ports = {address: free_port(address) for address in (SERVER_V4, SERVER_V6, LOOPBACK)}
    listen = ["--listen=%s:%d" % ("[%s]" % a if ":" in a else a, p) for a, p in ports.items()]
    server = start_server(*listen, *allow, port=ports[LOOPBACK])
    for number, (peer, to, served) in enumerate(peers):
        before = len(api.requests)
        run = session(server, ten_args(api.url, msgqueueid=str(number)), "peer-%d" % number,
                      address=(to, ports[to]), source=peer)
        assert (len(api.requests) - before, len(run.commands)) == ((1, 2) if served else (0, 0))
        refusal = rb"refused a connection from \[?%s\]?:\d+: not in the allow list" % (
            re.escape(peer.encode()))
        if served:
            assert not re.search(refusal, server.log()), server.log().decode()
        else:
            server.wait_for(refusal)  # logged once the connection is closed


def test_sessions_past_the_limit_are_refused_at_once(start_server, held_api):
    # One loop for each of the two held sessions (see test_load.py).
    server = start_server("--max-sessions", "2", "--threads", "2")
    with ThreadPoolExecutor(2) as pool:
        held = [pool.submit(session, server, ten_args(held_api.url, msgqueueid=str(n)),
                            "held-%d" % n) for n in (1, 2)]
        held_api.wait_for_requests(2)
        refused = session(server, ten_args(held_api.url, msgqueueid="3"), "refused")
        # The PBX's sign for a script that could not run: AGISTATUS=FAILURE.
        assert (refused.agi_status, refused.commands) == ("FAILURE", [])
        server.wait_for(rb"refused a connection from 127\.0\.0\.1:\d+: "
                        rb"2 sessions are under way already")
        held_api.release()
        assert [f.result(60).variables["CHANNEL_RESULT"] for f in held] == ["SUCCESS"] * 2
    # A session's place is free again once it has ended, just after its close.
    time.sleep(0.2)
    later = session(server, ten_args(held_api.url, msgqueueid="4"), "later")
    assert later.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert sorted(held_api.ids) == ["1", "2", "4"]
