"""The common outage of a PHP web application: nginx is up, its upstream
(PHP-FPM) is not, and nginx answers 502 with its own error page. Without an
outbox that is SUCCESS and the message is gone; with one it is QUEUED, and
delivered through nginx once the upstream is back, with one key throughout."""

import os
import socket
import subprocess
import time

import pytest

from conftest import stop_checked
from outbox_support import FORM, TOKEN, Api, closed_port, delivered, queued, send

NGINX = "/usr/sbin/nginx"


class Nginx:
    """nginx on 127.0.0.1 passing everything on to 127.0.0.1:`upstream`,
    logging each request's status and Idempotency-Key; it stops by itself
    after ten minutes whatever becomes of the test."""

    def __init__(self, directory, upstream):
        self.dir = str(directory)
        self.port = closed_port()
        temp = "".join("  %s_temp_path %s/%s;\n" % (k, self.dir, k)
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("user root root;\ndaemon off;\nmaster_process off;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log warn;\nevents { worker_connections 64; }\n"
                    "http {\n%s  log_format keyed '$status $http_idempotency_key';\n"
                    "  access_log %s/access.log keyed;\n"
                    "  server {\n    listen 127.0.0.1:%d;\n"
                    "    location / { proxy_pass http://127.0.0.1:%d; }\n  }\n}\n"
                    % (self.dir, self.dir, temp, self.dir, self.port, upstream))
        self.proc = subprocess.Popen(["timeout", "-k", "5", "600", NGINX, "-p", self.dir,
                                      "-c", conf, "-e", self.dir + "/error.log"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                assert self.proc.poll() is None and time.monotonic() < deadline, self.errors()
                time.sleep(0.02)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def errors(self):
        with open(self.dir + "/error.log") as f:
            return f.read()

    def requests(self):
        """(status, Idempotency-Key) of each request, in order."""
        with open(self.dir + "/access.log") as f:
            return [tuple(line.split()) for line in f]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def upstream():
    with Api() as api:
        yield api


@pytest.fixture
def nginx(tmp_path, upstream):
    if not os.access(NGINX, os.X_OK):
        pytest.fail("%s is missing (scripts/setup.sh installs it)" % NGINX, pytrace=False)
    directory = tmp_path / "nginx"
    directory.mkdir()
    front = Nginx(directory, upstream.port)
    yield front
    front.stop()


def test_without_an_outbox_nginx_502_is_success_and_the_message_is_gone(start_server, nginx):
    server = start_server(outbox_options=False)
    variables = send(server, nginx.url)
    assert variables["CHANNEL_RESULT"] == "SUCCESS"
    assert "502 Bad Gateway" in variables["RESULT"]


def test_with_an_outbox_nginx_502_is_queued_then_delivered_through_it(start_server, nginx,
                                                                      upstream):
    server = start_server()
    entry, why = queued(send(server, nginx.url))
    assert why == "the API answered HTTP 502"
    upstream.start()  # PHP-FPM is back
    delivered(server, entry)
    stop_checked(server)
    (request,) = upstream.requests
    assert request.form == dict(FORM, msgqueueid="7")
    assert request.header("Authorization") == "Bearer " + TOKEN
    key = request.header("Idempotency-Key")
    seen = nginx.requests()
    assert seen[0] == ("502", key) and seen[-1] == ("200", key)
    assert {status for status, _ in seen[1:-1]} <= {"502"}
