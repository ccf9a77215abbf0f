"""The fence: a node paused with SIGSTOP past its lease while its requests
were under way, its entries meanwhile taken up and deferred by another,
settles nothing once it goes on, however its own attempts ended (the web
application answered them meanwhile; its reply limit passed too): the
other node's claim, count and cause stand."""

import os
import signal
import threading

from cluster_support import TAKEN_WITHIN, eventually, sessions_of, storm
from pg_cluster import PgCluster
from sample_api import Reply, SampleApi

MESSAGES = 3
CLAIMS = ("SELECT id, claim, coalesce(lease_node, ''), attempts, last_cause"
          " FROM hollowmere_outbox ORDER BY id")


class PhasedApi:
    """Holds each request until released, then takes it (200); once
    `refusing`, answers "not now" (503, Retry-After: 60) at once."""

    def __init__(self):
        self.released = threading.Event()
        self.refusing = False
        self.held, self.refused = [], []
        self._api = SampleApi(self._reply)

    def _reply(self, request):
        if self.refusing:
            self.refused.append(request)
            return Reply(status=503, headers=(("Retry-After", "60"),))
        self.held.append(request)
        self.released.wait(60)
        return Reply()

    @property
    def url(self):
        return self._api.url

    def __enter__(self):
        self._api.start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self._api.stop()


def test_a_node_paused_past_its_lease_settles_nothing_another_took(nodes, tmp_path):
    with PgCluster() as pg, PhasedApi() as api:
        uri = pg.uri()
        paused = nodes.start("paused", uri)
        log = tmp_path / "load.jsonl"
        assert {s["end"] for s in sessions_of(storm(paused, api.url, log, "m-",
                                                    sessions=MESSAGES), log)} == {"queued"}
        eventually(lambda: len(api.held) == MESSAGES, "the paused node's requests under way")
        taken = pg.primary.sql(CLAIMS)
        assert {row[2] for row in taken} == {"paused"}

        api.refusing = True
        pid = paused.server_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            nodes.start("other", uri)
            eventually(lambda: len(api.refused) == MESSAGES and all(
                row[2] == "" for row in pg.primary.sql(CLAIMS)),
                "the other node's attempts recorded", TAKEN_WITHIN)
            deferred = pg.primary.sql(CLAIMS)
            assert [(id, int(claim)) for id, claim, *_ in deferred] == \
                [(id, int(claim) + 1) for id, claim, *_ in taken]
            # The web application takes the paused node's requests as it
            # goes on; its ends must change nothing.
            api.released.set()
        finally:
            os.kill(pid, signal.SIGCONT)
        eventually(lambda: paused.log().count(b"was taken by another node while its lease here "
                                              b"had lapsed") == MESSAGES,
                   "the paused node's ends refused")
        assert pg.primary.sql(CLAIMS) == deferred
