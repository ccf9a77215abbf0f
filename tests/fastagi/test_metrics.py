"""--metrics: what /metrics counts for each kind of session, that
Prometheus's own tools take it (promtool, and a real Prometheus server
scraping it), the example alerting rules, and the endpoint's plain errors."""

import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest

from fastagi_process import free_port
from fastagi_support import PEER_V4, SERVER_V4, session, ten_args

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUTCOMES = ("success", "queued", "failure", "refused_allow_list", "refused_session_limit", "ended_by_limit",
            "ended_early")
SAMPLE = re.compile(r"^(\w+)(?:\{(.*)\})? (\S+)$")


def metrics_server(start_server, *options, **keywords):
    port = free_port("127.0.0.1")
    server = start_server("--metrics", "127.0.0.1:%d" % port, *options, **keywords)
    server.metrics_url = "http://127.0.0.1:%d/metrics" % port
    return server


def scrape_text(server):
    with urllib.request.urlopen(server.metrics_url, timeout=10) as reply:
        assert reply.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        return reply.read().decode()


def scrape(server):
    """{(name, labels): value} of every sample."""
    samples = {}
    for line in scrape_text(server).splitlines():
        if not line.startswith("#"):
            name, labels, value = SAMPLE.match(line).groups()
            samples[(name, labels or "")] = float(value)
    return samples


def sessions(samples):
    return {outcome: samples[("hollowmere_fastagi_sessions_total", 'outcome="%s"' % outcome)]
            for outcome in OUTCOMES}


def counted(**moved):
    return {outcome: moved.get(outcome, 0) for outcome in OUTCOMES}


def api_results(samples):
    return {labels.split('"')[1]: value for (name, labels), value in samples.items()
            if name == "hollowmere_fastagi_api_requests_total" and value}


def closed_within_the_block(server, url):
    with socket.create_connection(server.address, timeout=30) as sock:
        sock.sendall(b"agi_network: yes\nagi_request: agi://x/hollowmere\n")
        sock.shutdown(socket.SHUT_WR)
        received = b""
        # To the close, before which the session is counted.
        while chunk := sock.recv(100):
            received += chunk
        assert received == b"failure\n"


def test_each_outcome_moves_exactly_its_counter(start_server, api, held_api):
    # Also on an address a peer outside the allow list can reach.
    other = (SERVER_V4, free_port(SERVER_V4))
    server = metrics_server(start_server, "--listen", "%s:%d" % other, "--max-sessions", "1")
    dead_api = "http://127.0.0.1:%d" % free_port("127.0.0.1")
    assert sessions(scrape(server)) == counted()

    def success():
        assert session(server, ten_args(api.url), "ok").variables["CHANNEL_RESULT"] == "SUCCESS"

    def api_down():
        assert session(server, ten_args(dead_api), "down").variables["CHANNEL_RESULT"] == "FAILURE"

    def not_allowed():
        run = session(server, ten_args(api.url), "stranger", address=other,
                      source=PEER_V4)
        assert run.commands == []

    def hung_up_in_the_block():
        closed_within_the_block(server, api.url)

    def line_limit():
        run = session(server, [], "long-line",
                      environment=b"agi_network: yes\nagi_x: " + b"x" * 70000 + b"\n")
        assert run.agi_status == "FAILURE"

    # (what happens, how the counters move, the requests' results)
    cases = [(success, counted(success=1), {"2xx": 1}),
             (api_down, counted(failure=1), {"no_reply": 1}),
             (not_allowed, counted(refused_allow_list=1), {}),
             (line_limit, counted(ended_by_limit=1), {}),
             (hung_up_in_the_block, counted(ended_early=1), {})]
    for action, moved, requests in cases:
        before = scrape(server)
        action()
        # The host may hear its last line before the server has counted
        # the session, which it does as it closes: wait for the count.
        deadline = time.monotonic() + 10
        after = scrape(server)
        while sessions(after) == sessions(before) and time.monotonic() < deadline:
            time.sleep(0.01)
            after = scrape(server)
        assert {k: after_v - before_v for (k, after_v), before_v in zip(
            sessions(after).items(), sessions(before).values())} == moved, action.__name__
        assert {k: v - api_results(before).get(k, 0) for k, v in api_results(after).items()
                if v != api_results(before).get(k, 0)} == requests, action.__name__

    # At the limit: the held session is under way, the next one refused.
    before = sessions(scrape(server))
    with ThreadPoolExecutor(1) as pool:
        held = pool.submit(session, server, ten_args(held_api.url), "held")
        held_api.wait_for_requests(1)
        assert session(server, ten_args(api.url), "one-too-many").commands == []
        during = scrape(server)
        assert during[("hollowmere_fastagi_sessions_in_progress", "")] == 1
        held_api.release()
        assert held.result(60).variables["CHANNEL_RESULT"] == "SUCCESS"
    after = sessions(scrape(server))
    assert {k: after[k] - before[k] for k in OUTCOMES} == counted(refused_session_limit=1,
                                                                  success=1)


def test_session_cut_at_shutdown_is_seen_under_way_until_then(start_server, held_api):
    # The process ends with the cut, so no scrape can see a count of it:
    # the last scrapes show the session under way, and the log the cut.
    server = metrics_server(start_server, "--drain-timeout", "2")
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(session, server, ten_args(held_api.url), "cut")
        held_api.wait_for_requests(1)
        server.send_signal(signal.SIGTERM)
        server.wait_for(rb"stopping: ")
        samples = scrape(server)
        assert samples[("hollowmere_fastagi_sessions_in_progress", "")] == 1
        assert sessions(samples) == counted()
        assert server.wait() == 0
        assert running.result(60).commands == []
    assert re.search(rb"stopped after 1 sessions; 1 cut short\n$", server.log())
    held_api.release()


def test_endpoint_answers_get_metrics_only(start_server):
    server = metrics_server(start_server)
    base = server.metrics_url.rsplit("/", 1)[0]
    port = int(base.rsplit(":", 1)[1])
    for method, path, status in (("POST", "/metrics", 405), ("GET", "/", 404),
                                 ("GET", "/metrics?x=1", 404), ("HEAD", "/metrics", 405)):
        request = urllib.request.Request(base + path, method=method,
                                         data=b"" if method == "POST" else None)
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        assert refused.value.code == status, (method, path)
        assert refused.value.headers["Content-Type"] == "text/plain; charset=utf-8"
    # A client that never finishes its request does not hold the others.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as idle:
        idle.sendall(b"GET /metr")
        assert "hollowmere_fastagi_build_info" in scrape_text(server)


def test_idle_keep_alive_clients_never_lock_out_a_scrape(start_server):
    server = metrics_server(start_server)
    port = int(server.metrics_url.split(":")[2].split("/")[0])
    idle = []
    try:
        # As many as the endpoint serves at once, each kept alive after an
        # answer, then sending a request now and then, as a slow poller
        # would; the first is the one that has waited longest.
        for _ in range(16):
            client = socket.create_connection(("127.0.0.1", port), timeout=10)
            client.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            while b"hollowmere_fastagi_build_info" not in received:
                chunk = client.recv(65536)
                assert chunk, received
                received += chunk
            idle.append(client)
        for _ in range(3):
            assert "hollowmere_fastagi_build_info" in scrape_text(server)
        # The scrapes took the places of the longest idle.
        assert idle[0].recv(100) == b""
        idle[-1].sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        assert idle[-1].recv(100).startswith(b"HTTP/1.1 200 OK")
    finally:
        for client in idle:
            client.close()


def test_promtool_and_a_real_prometheus_take_the_exposition(start_server, api, tmp_path):
    server = metrics_server(start_server)
    for tag, url in (("ok", api.url), ("down", "http://127.0.0.1:%d" % free_port("127.0.0.1"))):
        session(server, ten_args(url), tag)
    closed_within_the_block(server, api.url)
    text = scrape_text(server)
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                             capture_output=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    target = server.metrics_url.split("/")[2]
    (tmp_path / "prometheus.yml").write_text(
        "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
        "scrape_configs:\n  - job_name: hollowmere\n    static_configs: [{targets: ['%s']}]\n"
        % target)
    port = free_port("127.0.0.1")
    with open(tmp_path / "prometheus.log", "wb") as log:
        prometheus = subprocess.Popen(
            ["timeout", "-k", "5", "120", "prometheus",
             "--config.file=%s" % (tmp_path / "prometheus.yml"),
             "--storage.tsdb.path=%s" % (tmp_path / "data"),
             "--web.listen-address=127.0.0.1:%d" % port],
            stdout=log, stderr=subprocess.STDOUT)
    try:
        def query(expression):
            url = "http://127.0.0.1:%d/api/v1/query?%s" % (
                port, urllib.parse.urlencode({"query": expression}))
            try:
                with urllib.request.urlopen(url, timeout=10) as reply:
                    result = json.load(reply)["data"]["result"]
            except (OSError, ValueError):
                return None
            return float(result[0]["value"][1]) if result else None

        def await_value(expression, expected):
            deadline = time.monotonic() + 60
            while (value := query(expression)) != expected:
                assert prometheus.poll() is None, (tmp_path / "prometheus.log").read_text()
                assert time.monotonic() < deadline, (expression, value, expected)
                time.sleep(0.2)

        await_value('up{job="hollowmere"}', 1)
        successes = 'hollowmere_fastagi_sessions_total{outcome="success"}'
        await_value(successes, 1)
        for n in range(3):
            session(server, ten_args(api.url, msgqueueid=str(n)), "more-%d" % n)
        await_value(successes, 4)
    finally:
        prometheus.send_signal(signal.SIGTERM)
        prometheus.wait(30)


def test_example_alerting_rules_pass_promtool():
    checked = subprocess.run(["promtool", "check", "rules",
                              os.path.join(REPO, "examples", "prometheus-alerts.yml")],
                             capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
