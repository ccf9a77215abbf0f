"""A message API that holds its replies, for many sessions at once.

Each request is answered once `hold` seconds have passed since it arrived,
or at once after release() (until hold_again()), whichever comes first; the
reply body names the request's msgqueueid, so each session can tell its own
result. It records every request's form, the most requests it held open at
one time, and how many connections were made to it. One
asyncio loop on a thread of its own serves every connection (HTTP/1.1, kept
alive unless `close` says to close each after its reply, as some web
servers do), so a thousand held requests cost no thousand threads.
"""

import asyncio
import re
import threading
import urllib.parse

# No request is held longer than this, whatever a test does.
LONGEST_HOLD = 60


class HoldingApi:
    def __init__(self, hold=LONGEST_HOLD, host="127.0.0.1", close=False):
        self.hold = min(hold, LONGEST_HOLD)
        self.close = close
        self.host = host
        self.forms = []  # one dict per request, in order of arrival
        self.open = 0
        self.max_open = 0
        self.connections = 0
        self._arrived = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._released = asyncio.Event()
        self._server = None
        self._connections = set()  # their tasks, to end with the server
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    @property
    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    def __enter__(self):
        self._thread.start()
        started = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._serve, self.host, 0, backlog=4096), self._loop)
        self._server = started.result(10)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.release()

        async def close():
            self._server.close()
            for task in self._connections:
                task.cancel()
            await asyncio.gather(*self._connections, return_exceptions=True)
        asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    def release(self):
        """Answers every held request now, and every later one at once."""
        self._loop.call_soon_threadsafe(self._released.set)

    def hold_again(self):
        """Holds later requests again, as at the start."""
        self._loop.call_soon_threadsafe(self._released.clear)

    def wait_for_requests(self, count, timeout=30):
        with self._arrived:
            if not self._arrived.wait_for(lambda: len(self.forms) >= count, timeout):
                raise AssertionError("%d of %d requests arrived" % (len(self.forms), count))

    @property
    def ids(self):
        return [form.get("msgqueueid") for form in self.forms]

    async def _serve(self, reader, writer):
        task = asyncio.current_task()
        self._connections.add(task)
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                body = await reader.readexactly(int(length.group(1)) if length else 0)
                form = dict(urllib.parse.parse_qsl(body.decode("ascii", "replace"),
                                                   keep_blank_values=True))
                with self._arrived:
                    self.forms.append(form)
                    self.open += 1
                    self.max_open = max(self.max_open, self.open)
                    self._arrived.notify_all()
                try:
                    await asyncio.wait_for(self._released.wait(), self.hold)
                except asyncio.TimeoutError:
                    pass
                finally:
                    with self._arrived:
                        self.open -= 1
                reply = b'{"status":"queued","id":"%s"}' % form.get("msgqueueid", "").encode()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n%s\r\n%s"
                             % (len(reply), b"Connection: close\r\n" * self.close, reply))
                await writer.drain()
                if self.close:
                    break
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            writer.close()
            self._connections.discard(task)
