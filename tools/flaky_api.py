#!/usr/bin/python3
"""A message API that can be slow, reset its connections, answer 500, or
go down and come back, for storms against the FastAGI server.

It speaks HTTP/1.1 with keep-alive on loopback, on one asyncio loop, so it
holds thousands of waiting requests at once. Every request is logged, once
it has been dealt with, with the msgqueueid of its form, its
Idempotency-Key and what was done with it, so that a run's log can be
matched against the load generator's: nothing lost, nothing sent twice. Modes:

    ok          200 with the usual reply
    slow=S      the same after S seconds
    reset       reads the request, then resets the connection
    error       500 with an error body
    down        not listening; open connections are closed, and a request
                that was waiting for its answer is logged as "cut"

As a module, FlakyApi runs the loop on a thread and is switched with
set_mode(). On the command line it follows a schedule of modes, each for a
number of seconds, stays in the last one until SIGTERM or SIGINT, and then
prints a JSON summary (requests per mode, most requests waiting at once):

    tools/flaky_api.py --log api.jsonl --schedule ok:5,slow=2:5,reset:5,error:5,down:5,ok:5
"""

import argparse
import asyncio
import json
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

API_PATH = "/plugins/tarnwick/menu/api.php"
OK_BODY = b'{"status":"queued","id":1}'
ERROR_BODY = b'{"error":"internal"}'


def parse_mode(text):
    """'slow=2' -> ('slow', 2.0); 'reset' -> ('reset', 0.0)."""
    name, _, value = text.partition("=")
    if name not in ("ok", "slow", "reset", "error", "down") or (name == "slow") != bool(value):
        raise ValueError("unknown mode %r" % text)
    return name, float(value or 0)


class FlakyApi:
    def __init__(self, port=0, log_path=None, mode="ok"):
        self.port = port
        self.mode = parse_mode(mode)
        self.requests = []  # (msgqueueid, mode name) in arrival order
        self.waiting = 0
        self.most_waiting = 0
        self._log = open(log_path, "w", buffering=1) if log_path else None
        self._server = None
        self._writers = set()
        self.loop = asyncio.new_event_loop()
        self._thread = None

    # --- from any thread ----------------------------------------------------

    def __enter__(self):
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()
        self.call(self._listen)
        return self

    def __exit__(self, *exc):
        self.call(self._close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
        if self._log:
            self._log.close()

    def set_mode(self, text):
        self.call(self._switch, parse_mode(text))

    def call(self, coroutine_function, *args):
        return asyncio.run_coroutine_threadsafe(coroutine_function(*args), self.loop).result(30)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    # --- on the loop --------------------------------------------------------

    async def _listen(self):
        self._server = await asyncio.start_server(
            self._serve, "127.0.0.1", self.port, backlog=4096, reuse_address=True)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _close(self):
        if self._server:
            self._server.close()
            self._server = None
        for writer in list(self._writers):
            writer.transport.abort()

    async def _switch(self, mode):
        was_down = self.mode[0] == "down"
        self.mode = mode
        if mode[0] == "down" and not was_down:
            await self._close()
        elif was_down and mode[0] != "down":
            await self._listen()

    async def _serve(self, reader, writer):
        self._writers.add(writer)
        try:
            while await self._answer(reader, writer):
                pass
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            self._writers.discard(writer)
            writer.transport.abort()

    async def _answer(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        body = await reader.readexactly(int(headers.get(b"content-length", b"0")))
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        msgqueueid = form.get("msgqueueid", [None])[0]
        key = headers.get(b"idempotency-key")
        key = key.decode("ascii", "replace") if key is not None else None
        name, delay = self.mode
        if name == "down":
            # A connection the listener accepted just before going down, read
            # only now: it goes down with the rest, unanswered.
            self._record(msgqueueid, "cut", key)
            return False
        if name == "reset":
            self._record(msgqueueid, name, key)
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        status, reply = (b"500 Internal Server Error", ERROR_BODY) if name == "error" \
            else (b"200 OK", OK_BODY)
        if delay:
            self.waiting += 1
            self.most_waiting = max(self.most_waiting, self.waiting)
            try:
                await asyncio.sleep(delay)
            finally:
                self.waiting -= 1
        if writer.transport.is_closing():
            # Gone down while it was taking its time: received, never answered.
            self._record(msgqueueid, "cut", key)
            return False
        self._record(msgqueueid, name, key)
        keep = headers.get(b"connection", b"").lower() != b"close"
        writer.write(b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n"
                     % (status, len(reply), b"" if keep else b"Connection: close\r\n") + reply)
        await writer.drain()
        return keep

    def _record(self, msgqueueid, mode, key):
        self.requests.append((msgqueueid, mode))
        if self._log:
            self._log.write(json.dumps({"msgqueueid": msgqueueid, "mode": mode, "key": key,
                                        "time": time.time()}) + "\n")

    def summary(self):
        modes = {}
        for _, mode in self.requests:
            modes[mode] = modes.get(mode, 0) + 1
        return {"requests": len(self.requests), "by_mode": modes,
                "most_waiting": self.most_waiting}


REFUSED = ("failure", "server_failure", "connect_error")


def check_deliveries(api_requests, sessions, refused=REFUSED):
    """Matches what the API received against how each session ended.

    api_requests: (msgqueueid, mode) pairs, as FlakyApi.requests holds them
    or as its log records them; sessions: the load generator's per-session
    log entries; refused: the ends allowed for a session whose message never
    reached the API. Returns counts, each of which must be 0: messages the
    API received more than once, messages the API received whose session
    never ended, and sessions that ended otherwise than the API's answer (or
    its absence) calls for.
    """
    received = {}
    for msgqueueid, mode in api_requests:
        received.setdefault(msgqueueid, []).append(mode)
    ended = {entry["msgqueueid"]: entry for entry in sessions}

    def as_expected(entry):
        modes = received.get(entry["msgqueueid"])
        end, result = entry["end"], entry["result"] or ""
        if modes is None:  # the server refused it, or could not reach the API
            return end in refused
        if modes[-1] in ("ok", "slow"):
            return end == "success" and result == OK_BODY.decode()
        if modes[-1] == "error":
            return end == "success" and result == ERROR_BODY.decode()
        if modes[-1] == "reset":
            return end == "failure" and "reset" in result
        return end == "failure"  # cut: received, never answered

    wrong = [entry for entry in sessions if not as_expected(entry)]
    return {"sent_twice": sum(len(modes) > 1 for modes in received.values()),
            "lost": sum(msgqueueid not in ended for msgqueueid in received),
            "wrong_outcome": len(wrong), "examples": wrong[:5]}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", help="one JSON line per request")
    parser.add_argument("--schedule", default="ok:0",
                        help="MODE:SECONDS,... (the last mode stays)")
    opts = parser.parse_args(argv)
    phases = []
    for item in opts.schedule.split(","):
        mode, _, seconds = item.rpartition(":")
        parse_mode(mode)
        phases.append((mode, float(seconds)))

    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())
    with FlakyApi(opts.port, opts.log, phases[0][0]) as api:
        print("listening on 127.0.0.1:%d" % api.port, flush=True)
        for i, (mode, seconds) in enumerate(phases):
            if i:
                api.set_mode(mode)
                print("mode %s" % mode, flush=True)
            if stop.wait(seconds):
                break
        stop.wait()
    print(json.dumps(api.summary()), flush=True)


if __name__ == "__main__":
    sys.exit(main())
