#!/usr/bin/python3
"""Prints the benchmark's table from the files bench/run.sh left in DIR.

    bench/report.py DIR

Medians and ratios come from one hyperfine run per scheme, so every ratio
compares contenders measured side by side under the same load.
"""

import json
import os
import statistics
import sys

NAMES = {"hollowmere": "hollowmere_agi", "floor": "floor (static C, raw socket)",
         "curl-script": "curl-CLI AGI script"}
KIB_PER_MB = 1024


def read_tsv(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def timings(path):
    with open(path) as f:
        results = json.load(f)["results"]
    out = {}
    for r in results:
        median = r.get("median")
        if median is None:
            median = statistics.median(r["times"])
        out[r["command"]] = {"median": median, "cpu": r["user"] + r["system"],
                             "runs": len(r["times"])}
    return out


def ms(seconds):
    return "%8.2f ms" % (seconds * 1000)


def verdict(ok):
    return "met" if ok else "NOT met"


def main(directory):
    meta = dict(read_tsv(os.path.join(directory, "meta.tsv")))
    big_kib = int(meta["big_bytes"]) // 1024
    memory = {(n, s, k): int(v) for n, s, k, v in read_tsv(os.path.join(directory, "memory.tsv"))}
    instructions = {(n, s): int(v) for n, s, v in
                    read_tsv(os.path.join(directory, "instructions.tsv"))}
    goals = []

    print("program: %s" % meta["program"])
    print("trust store: %s" % {
        "file": "the test CA alone (SSL_CERT_FILE)",
        "bundle": "system CA bundle + test CA (SSL_CERT_FILE)",
        "dir": "hashed directory with the test CA (SSL_CERT_DIR), besides each build's default"}
        [meta["trust"]])
    print()
    for scheme in ("http", "https"):
        t = timings(os.path.join(directory, scheme + ".json"))
        runs = t["hollowmere"]["runs"]
        print("%s: whole-process wall time, %d runs each, same hyperfine run%s" % (
            scheme, runs, " (HTTP/2 over TLS 1.3, checked in nginx's log)" if scheme == "https" else ""))
        print("  %-30s %11s %12s %14s %11s %10s" %
              ("contender", "median", "cpu mean", "instructions", "peak RSS", "÷ program"))
        compared = [n for n in t if n.startswith("=")]
        for name in ["hollowmere"] + compared + ["floor", "curl-script"]:
            label = NAMES.get(name) or "%s (compared)" % name[1:]
            if name not in t:
                print("  %-30s %11s   (plain http only: no TLS in the floor)" % (label, "-"))
                continue
            ir = instructions.get((name, scheme))
            print("  %-30s %11s %12s %14s %8d KB %9.2fx" % (
                label[:30], ms(t[name]["median"]), ms(t[name]["cpu"]),
                "{:,}".format(ir) if ir else "-", memory[(name, scheme, "small")],
                t[name]["median"] / t["hollowmere"]["median"]))
        program = t["hollowmere"]["median"]
        if scheme == "http":
            ratio = program / t["floor"]["median"]
            goals.append(("http: program within 2x of the floor", "%.2fx" % ratio, ratio <= 2))
            ratio = t["curl-script"]["median"] / program
            goals.append(("http: program >= 3x faster than the curl script", "%.2fx" % ratio,
                          ratio >= 3))
        else:
            ratio = t["curl-script"]["median"] / program
            goals.append(("https: program >= 2x faster than the curl script", "%.2fx" % ratio,
                          ratio >= 2))
        small = memory[("hollowmere", scheme, "small")]
        goals.append(("%s: program peak memory, small reply <= 6 MB" % scheme,
                      "%d KB" % small, small <= 6 * KIB_PER_MB))
        limit = 1.3 * big_kib + 10 * KIB_PER_MB
        for key, how in (("big", ""), ("big-gzip", ", gzip")):
            big = memory[("hollowmere", scheme, key)]
            goals.append(("%s: program peak memory, %d MiB reply%s <= 1.3x body + 10 MB"
                          % (scheme, big_kib // 1024, how), "%d KB (limit %d)"
                          % (big, limit), big <= limit))
        print()

    print("goals")
    for what, value, ok in goals:
        print("  %-68s %-26s %s" % (what, value, verdict(ok)))
    print()
    print("Wall times are noisy on a shared 2-core machine; the instruction counts"
          " (callgrind, one run) are the stable figure to compare builds by.")
    print("Peak RSS is /usr/bin/time %M, median of 5; for the script, its largest process.")


if __name__ == "__main__":
    main(sys.argv[1])
