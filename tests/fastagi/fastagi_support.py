"""Addresses and the session helper that the FastAGI cases share."""

from agi_host import run_fastagi
from helpers import SUCCESS_LINE, ten_args  # noqa: F401  (tests/e2e, on the path)

# Documentation-range addresses on the namespace's loopback link.
SERVER_V4 = "192.0.2.1"
PEER_V4 = "192.0.2.2"
OTHER_PEER_V4 = "192.0.2.3"
SERVER_V6 = "2001:db8::1"
PEER_V6 = "2001:db8::2"


def session(server, args, tag, *, address=None, **options):
    """One FastAGI session with `server` (at `address` if given) as the PBX
    runs it, for a channel whose unique ID (the server's log tag) is `tag`."""
    options.setdefault("timeout", 60)
    return run_fastagi(address or server.address, args, values={"agi_uniqueid": tag},
                       **options)
