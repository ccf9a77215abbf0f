#!/usr/bin/python3
"""Runs an AGI program the way Asterisk does without FastAGI: a new process
per message, with the environment block on its standard input, answering
its commands; several at once. Prints a JSON summary in the load
generator's terms, with the programs' own CPU time per message.

    bench/spawn_load.py --program build/hollowmere_agi --url URL --token T \
        --concurrency 16 --sessions 400

The replies to both commands wait in the pipe with the block, since the
program reads a reply only after writing its command.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from agi_host import environment_block, split_words  # noqa: E402

BODY = "Room 12 asks for a late check-out and fresh towels, thanks! Room"


def one_message(program, args):
    """(CHANNEL_RESULT, RESULT, seconds) for one run of the program."""
    block = environment_block(program, args) + b"200 result=1\n" * 2
    start = time.monotonic()
    out = subprocess.run([program, *args], input=block, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    seconds = time.monotonic() - start
    variables = {}
    for line in out.splitlines():
        words = split_words(line)
        if len(words) == 4 and words[0] == b"SET" and words[1] == b"VARIABLE":
            variables[words[2]] = words[3].decode("utf-8", "replace")
    return variables.get(b"CHANNEL_RESULT"), variables.get(b"RESULT"), seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--concurrency", type=int, default=1)
    parser.add_argument("--sessions", type=int, default=100)
    opts = parser.parse_args()
    program = os.path.abspath(opts.program)

    counter = iter(range(opts.sessions))
    lock = threading.Lock()
    latencies, ends, failures = [], {"success": 0, "failure": 0, "no_result": 0}, {}

    def run():
        while True:
            with lock:
                n = next(counter, None)
            if n is None:
                return
            args = [opts.token, opts.url, "100", "sip:1001@pbx", BODY, "spawn-%d" % n, "sms",
                    "pjsip", "PJSIP/100-00000001", "main"]
            status, result, seconds = one_message(program, args)
            end = {"SUCCESS": "success", "FAILURE": "failure"}.get(status, "no_result")
            with lock:
                latencies.append(seconds)
                ends[end] += 1
                if end == "failure":
                    failures[result] = failures.get(result, 0) + 1

    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    threads = [threading.Thread(target=run) for _ in range(opts.concurrency)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wall = time.monotonic() - start
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)

    latencies.sort()
    def rank(share):
        return latencies[max(0, min(len(latencies), int(share * len(latencies) + 0.999999)) - 1)]
    json.dump({
        "concurrency": opts.concurrency, "wall_seconds": wall,
        "messages_per_second": ends["success"] / wall,
        "latency_ms": {"count": len(latencies), "median": rank(0.5) * 1e3,
                       "p99": rank(0.99) * 1e3, "max": latencies[-1] * 1e3},
        "normal": dict(ends, started=opts.sessions),
        "failure_results": failures,
        "program_cpu_ms_per_message": cpu * 1e3 / opts.sessions,
    }, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
