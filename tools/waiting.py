"""Waiting in the test suites for what a server does in its own time."""

import time


def eventually(check, what, timeout=30, every=0.02):
    """check()'s first true value, polled every `every` seconds until
    `timeout` seconds have passed; fails the test with `what` after that."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, "not within %s s: %s" % (timeout, what)
        time.sleep(every)
