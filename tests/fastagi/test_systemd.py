"""Under systemd: the socket comes from socket activation (here a real
systemd-socket-activate, which opens it and starts the server on the first
connection), and readiness and stopping go to the notification socket."""

import socket

import pytest

from fastagi_process import free_port
from fastagi_support import session, ten_args

ACTIVATE = "/usr/bin/systemd-socket-activate"


@pytest.fixture
def notify_socket(tmp_path):
    """The service manager's end: a datagram socket of this test's own."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(str(tmp_path / "notify"))
        sock.settimeout(30)
        yield sock


def test_socket_activation_and_readiness(start_server, api, notify_socket):
    port = free_port("127.0.0.1")
    # The passed socket is served; a --listen given as well is not opened.
    other = free_port("127.0.0.1")
    server = start_server(
        "--listen", "127.0.0.1:%d" % other, port=port, ready=rb"Listening on 127\.0\.0\.1",
        launcher=[ACTIVATE, "--listen=127.0.0.1:%d" % port,
                  "--setenv=NOTIFY_SOCKET=" + notify_socket.getsockname(), "--setenv=TZ=UTC"])
    run = session(server, ten_args(api.url), "activated")
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    assert notify_socket.recv(4096).split(b"\n")[0] == b"READY=1"
    assert b"listening on 127.0.0.1:%d;" % port in server.log()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", other), timeout=10).close()
    assert server.stop() == (1, 0)
    assert notify_socket.recv(4096) == b"STOPPING=1"


def test_watchdog_is_fed_while_the_loops_turn(start_server, api, notify_socket):
    server = start_server("--threads", "2", env={
        "PATH": "/usr/bin:/bin", "TZ": "UTC", "NOTIFY_SOCKET": notify_socket.getsockname(),
        "WATCHDOG_USEC": "200000"})
    assert notify_socket.recv(4096).split(b"\n")[0] == b"READY=1"
    assert notify_socket.recv(4096) == b"WATCHDOG=1"
    assert session(server, ten_args(api.url), "watched").variables["CHANNEL_RESULT"] == "SUCCESS"
    assert notify_socket.recv(4096) == b"WATCHDOG=1"
