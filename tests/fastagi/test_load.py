"""Many sessions at once, against a web application that is slow to
answer: the server must carry their requests side by side, not one after
another. The API's own record of how many requests it held open at one
time shows it; nothing here is timed."""

import resource
from concurrent.futures import ThreadPoolExecutor

import pytest

from fastagi_support import session, ten_args
from holding_api import HoldingApi

SESSIONS = 1000
# Far more than a server that takes one session (or one per event loop)
# at a time could ever have open; far fewer than a burst of a thousand
# held for a second each gives.
OVERLAP = 50


@pytest.fixture
def descriptors():
    """Room for both ends of every session and of every request: this
    process is the PBX and the web application at once."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(hard, 8 * SESSIONS)
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.slow
def test_a_thousand_sessions_at_once(start_server, descriptors):
    server = start_server()
    with HoldingApi(hold=1) as api, ThreadPoolExecutor(SESSIONS) as pool:
        runs = [pool.submit(session, server, ten_args(api.url, msgqueueid=str(n)), "load-%d" % n,
                            timeout=300) for n in range(SESSIONS)]
        results = [run.result(300).raw_variables for run in runs]
    assert results == [{b"CHANNEL_RESULT": b"SUCCESS",
                        b"RESULT": b'{"status":"queued","id":"%d"}' % n} for n in range(SESSIONS)]
    assert sorted(api.ids) == sorted(str(n) for n in range(SESSIONS))
    assert api.max_open >= OVERLAP, "at most %d requests were open at once" % api.max_open
    assert b"refused" not in server.log() and b"session ended" not in server.log()


@pytest.mark.parametrize("close", [False, True], ids=["kept alive", "closed after each reply"])
def test_requests_from_one_event_loop_go_side_by_side(start_server, close):
    server = start_server("--threads", "1")
    with HoldingApi(close=close) as api, ThreadPoolExecutor(3) as pool:
        runs = [pool.submit(session, server, ten_args(api.url, msgqueueid=str(n)), "loop-%d" % n)
                for n in range(3)]
        try:
            api.wait_for_requests(3, timeout=10)
        finally:
            api.release()
            assert [run.result(60).variables["CHANNEL_RESULT"] for run in runs] == ["SUCCESS"] * 3


def test_connections_to_the_api_are_kept_for_the_next_burst(start_server):
    # Each burst needs a connection for every session, since the API holds
    # every request until all have come; the second finds them still open.
    server = start_server("--threads", "1")
    burst = 20
    with HoldingApi() as api, ThreadPoolExecutor(burst) as pool:
        for round in range(2):
            runs = [pool.submit(session, server,
                                ten_args(api.url, msgqueueid="%d-%d" % (round, n)),
                                "warm-%d-%d" % (round, n)) for n in range(burst)]
            try:
                api.wait_for_requests(burst * (round + 1))
            finally:
                api.release()
            assert [run.result(60).variables["CHANNEL_RESULT"] for run in runs] == ["SUCCESS"] * burst
            api.hold_again()
    assert api.connections == burst
