#!/usr/bin/python3
"""The FastAGI script an administrator would write instead of the server:
a thread pool, a requests.Session per thread (so connections to the web
application are kept alive), one message per connection.

    bench/python_fastagi.py [--listen 127.0.0.1:4573] [--threads 32]

Prints "listening on ADDR:PORT" once it listens. The benchmark's contender,
not part of the program.
"""

import argparse
import os
import queue
import socket
import threading

import requests

API_PATH = "/plugins/tarnwick/menu/api.php"
NAMES = ("apipass", "url", "from", "to", "body", "msgqueueid", "context", "channel",
         "astchan", "branch")


def quoted(value):
    value = " ".join(value.split("\n")).strip()
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def serve(conn, session, verify):
    reader = conn.makefile("rb")
    env = {}
    for line in reader:
        line = line.rstrip(b"\n").decode("utf-8", "replace")
        if not line:
            break
        name, _, value = line.partition(": ")
        env[name] = value
    args = {NAMES[i]: env.get("agi_arg_%d" % (i + 1), "") for i in range(10)}
    to = args["to"].split(":", 1)[-1].split("@", 1)[0]
    form = {"action": "send", "from": args["from"], "to": to, "body": args["body"],
            "msgqueueid": args["msgqueueid"], "context": args["context"],
            "channel": args["channel"], "astchan": args["astchan"], "branch": args["branch"]}
    try:
        reply = session.post(args["url"] + API_PATH, data=form, timeout=30, verify=verify,
                             headers={"Authorization": "Bearer " + args["apipass"]})
        status, text = "SUCCESS", reply.text
    except requests.RequestException as error:
        status, text = "FAILURE", str(error)
    for command in ("SET VARIABLE CHANNEL_RESULT %s\n" % status,
                    "SET VARIABLE RESULT %s\n" % quoted(text)):
        conn.sendall(command.encode())
        reader.readline()


def worker(connections, verify):
    session = requests.Session()
    while True:
        conn = connections.get()
        try:
            serve(conn, session, verify)
        except OSError:
            pass
        finally:
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1:4573")
    parser.add_argument("--threads", type=int, default=32)
    opts = parser.parse_args()
    host, _, port = opts.listen.rpartition(":")
    listener = socket.create_server((host, int(port)), backlog=1024)
    verify = os.environ.get("SSL_CERT_FILE") or True
    connections = queue.Queue()
    for _ in range(opts.threads):
        threading.Thread(target=worker, args=(connections, verify), daemon=True).start()
    print("listening on %s:%d" % listener.getsockname()[:2], flush=True)
    while True:
        conn, _ = listener.accept()
        connections.put(conn)


if __name__ == "__main__":
    main()
