"""A FastAGI server double that records what the load generator writes.

Each connection reads the block up to the empty line that follows the
tenth argument's line, then plays the actions that `script(msgqueueid)`
returns, one after the other:

    ("command", bytes)  write it in one piece, then read up to its reply
    ("close",)          shut down its sending side and read what the
                        client writes until it closes (the trailing HANGUP)
    ("reset",)          close with a reset
    ("hang",)           say nothing until the client goes away
"""

import re
import socket
import struct
import threading

REPLY_END = re.compile(rb"(?m)^\d{3} [^\n]*\n")


class Connection:
    def __init__(self):
        self.block = b""
        self.after = b""  # everything read after the block
        self.done = threading.Event()


class FastAgiDouble:
    def __init__(self, script):
        self.script = script
        self.connections = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._listener.close()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            conn = Connection()
            with self._lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(sock, conn), daemon=True).start()

    def _serve(self, sock, conn):
        try:
            buffered = self._read_block(sock, conn)
            msgqueueid = re.search(rb"(?m)^agi_arg_6: (.*)$", conn.block).group(1).decode()
            for action in self.script(msgqueueid):
                if action[0] == "command":
                    sock.sendall(action[1])
                    buffered = self._read_reply(sock, conn, buffered)
                elif action[0] == "close":
                    sock.shutdown(socket.SHUT_WR)
                    self._read_to_end(sock, conn)
                elif action[0] == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                elif action[0] == "hang":
                    self._read_to_end(sock, conn)
        except OSError:
            pass
        finally:
            sock.close()
            conn.done.set()

    @staticmethod
    def _read_block(sock, conn):
        data = b""
        while True:
            end = re.search(rb"\nagi_arg_10: [^\n]*\n\n", data)
            if end:
                conn.block = data[:end.end()]
                conn.after = data[end.end():]
                return conn.after
            chunk = sock.recv(65536)
            if not chunk:
                conn.block = data
                raise OSError("closed before the block ended")
            data += chunk

    @staticmethod
    def _read_reply(sock, conn, buffered):
        while True:
            end = REPLY_END.search(buffered)
            if end:
                return buffered[end.end():]
            chunk = sock.recv(65536)
            if not chunk:
                raise OSError("closed before the reply")
            conn.after += chunk
            buffered += chunk

    @staticmethod
    def _read_to_end(sock, conn):
        while chunk := sock.recv(65536):
            conn.after += chunk
