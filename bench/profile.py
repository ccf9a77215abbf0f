#!/usr/bin/python3
"""Where one run of the program spends its start-up, for plain http and https.

    bench/profile.py DIR --http PROGRAM ARG... --https PROGRAM ARG...

Run by `bench/run.sh --profile` once the server is up: it reads the callgrind
files that run.sh left in DIR (callgrind.hollowmere.http and .https), runs
each command again under strace and with the loader's statistics, with the
AGI input file named by $BENCH_ENVFILE on standard input, and prints a
summary; the full reports land in DIR as profile-*.txt.
"""

import collections
import os
import re
import subprocess
import sys

# Inclusive costs worth seeing, roughly in the order a run reaches them.
# They overlap (a function called from two places is counted once, with
# both calls), so they do not add up; a name missing from a build (inlined,
# or a local symbol of a stripped library) is left out.
PHASES = [
    ("_dl_start", "loader: map libraries and relocate"),
    ("_dl_init", "constructors of shared libraries"),
    ("main", "main()"),
    ("OPENSSL_init_ssl", "OpenSSL initialisation (every call)"),
    ("engine_load_dynamic_int", "OpenSSL built-in engines"),
    ("ERR_load_strings_const", "OpenSSL error strings"),
    ("CONF_modules_load_file_ex", "OpenSSL configuration file"),
    ("curl_global_init", "curl_global_init"),
    ("curl_easy_init", "curl_easy_init"),
    ("curl_multi_perform", "curl_multi_perform (the exchange)"),
    ("SSL_CTX_new_ex", "SSL_CTX_new (cipher and algorithm tables)"),
    ("X509_STORE_load_file_ex", "trust store: load and parse a CA file"),
    ("SSL_connect", "TLS handshake"),
    ("X509_verify_cert", "chain verification"),
    ("__run_exit_handlers", "exit handlers and destructors"),
    ("OPENSSL_cleanup", "OpenSSL clean-up at exit"),
]


def self_costs(path):
    """Self Ir per (object, function), read from a callgrind output file."""
    names = {}
    ob = fn = None
    skip_next = False
    costs = collections.Counter()
    total = 0

    def name(kind, value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        key = (kind, m.group(1))
        if m.group(2) is not None:
            names[key] = m.group(2)
        return names.get(key, value)

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    ir = int(parts[1])
                    costs[(ob, fn)] += ir
                    total += ir
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = name("ob", value)
            elif key == "fn":
                fn = name("fn", value)
            elif key == "cob":
                name("ob", value)
            elif key == "cfn":
                name("fn", value)
            elif key in ("fl", "fi", "fe", "cfi", "cfl"):
                name("fl", value)
            elif key == "calls":
                skip_next = True
            elif key in ("totals", "summary"):
                total = int(value.split()[0])
    return costs, total


def inclusive_costs(path):
    """Inclusive Ir per function name (largest entry for each name)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                         capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?)(?: \[(.*)\])?$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        ir = int(m.group(1).replace(",", ""))
        where = m.group(2)
        function = where.split(":", 1)[1] if ":" in where else where
        function = function.split("@@")[0]
        if "'" in function:  # a recursion level, already counted
            continue
        result[function] = max(result.get(function, 0), ir)
    return result


def short(obj):
    return os.path.basename(obj) if obj else "?"


def run(cmd, env=None, stdin_path=None, **kw):
    with open(stdin_path or os.environ["BENCH_ENVFILE"]) as stdin:
        return subprocess.run(cmd, stdin=stdin, env=env, capture_output=True, text=True,
                              errors="replace", **kw)


def strace_summary(directory, scheme, cmd):
    counts = os.path.join(directory, "profile-strace-%s.txt" % scheme)
    run(["strace", "-f", "-c", "-o", counts] + cmd)
    calls = {}
    with open(counts) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[3].isdigit():
                calls[parts[-1]] = int(parts[3])
    total = calls.pop("total", sum(calls.values()))
    opened = os.path.join(directory, "profile-files-%s.txt" % scheme)
    run(["strace", "-f", "-e", "trace=openat,open,stat,newfstatat,access", "-o", opened] + cmd)
    files = []
    with open(opened) as f:
        for line in f:
            m = re.search(r'"([^"]+)"', line)
            if m and "ENOENT" not in line and m.group(1) not in files:
                files.append(m.group(1))
    return total, calls, files


def timeline(directory, scheme, cmd):
    """Share of wall time before the first socket and after the last close."""
    path = os.path.join(directory, "profile-timeline-%s.txt" % scheme)
    run(["strace", "-f", "--seccomp-bpf", "-ttt", "-e", "trace=execve,socket,connect,exit_group",
         "-o", path] + cmd)
    marks = []
    with open(path) as f:
        for line in f:
            m = re.match(r"(?:\d+\s+)?(\d+\.\d+) (\w+)\(", line)
            if m:
                marks.append((float(m.group(1)), m.group(2)))
    if not marks:
        return None
    start, end = marks[0][0], marks[-1][0]
    sockets = [t for t, what in marks if what == "socket"]
    return (end - start, (sockets[0] - start) if sockets else None)


def loader_statistics(cmd):
    env = dict(os.environ, LD_DEBUG="statistics")
    err = run(cmd, env=env).stderr
    stats = {}
    for line in err.splitlines():
        m = re.match(r"\s*\d+:\s+(.*?):\s+(.*)$", line)
        if m:
            stats[m.group(1).strip()] = m.group(2).strip()
    return stats


def binary_facts(program):
    header = subprocess.run(["readelf", "-h", program], capture_output=True, text=True).stdout
    dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    ldd = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    kind = "static" if "not a dynamic executable" in ldd or "statically linked" in ldd else (
        "PIE" if re.search(r"Type:\s+DYN", header) else "non-PIE")
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
    libraries = [l.split()[0] for l in ldd.splitlines() if "=>" in l]
    return kind, needed, libraries, os.path.getsize(program)


def main(argv):
    directory = argv[1]
    rest = argv[2:]
    split = rest.index("--https")
    commands = {"http": rest[1:split], "https": rest[split + 1:]}
    program = commands["http"][0]

    kind, needed, libraries, size = binary_facts(program)
    print("start-up profile of %s" % program)
    print("  executable: %s, %d KB; needs %s; %d shared libraries loaded (ldd)"
          % (kind, size // 1024, " ".join(needed) or "nothing", len(libraries)))

    for scheme in ("http", "https"):
        cmd = commands[scheme]
        grind = os.path.join(directory, "callgrind.hollowmere.%s" % scheme)
        costs, total = self_costs(grind)
        inclusive = inclusive_costs(grind)
        print()
        print("%s: %s instructions in one run (callgrind)" % (scheme, "{:,}".format(total)))
        print("  inclusive cost of key functions (overlapping):")
        for function, label in PHASES:
            if function in inclusive:
                print("    %-42s %12s %5.1f%%" % (label, "{:,}".format(inclusive[function]),
                                                100.0 * inclusive[function] / total))
        by_object = collections.Counter()
        for (obj, _), ir in costs.items():
            by_object[short(obj)] += ir
        print("  self cost by object:")
        for obj, ir in by_object.most_common(8):
            print("    %-42s %12s %5.1f%%" % (obj, "{:,}".format(ir), 100.0 * ir / total))
        print("  top functions (self):")
        for (obj, fn), ir in costs.most_common(12):
            print("    %-60.60s %11s %5.1f%%  %s" % (fn, "{:,}".format(ir), 100.0 * ir / total,
                                                  short(obj)))
        with open(os.path.join(directory, "profile-callgrind-%s.txt" % scheme), "w") as f:
            f.write(subprocess.run(["callgrind_annotate", "--inclusive=yes", grind],
                                   capture_output=True, text=True).stdout)

        calls_total, calls, files = strace_summary(directory, scheme, cmd)
        top = ", ".join("%s %d" % c for c in sorted(calls.items(), key=lambda c: -c[1])[:8])
        print("  system calls: %d (%s)" % (calls_total, top))
        others = [f for f in files if ".so" not in os.path.basename(f)
                  and not f.startswith(("/etc/ld.so", "/proc/", "/sys/"))]
        print("  files opened or looked at (not libraries): %s" % (", ".join(others) or "none"))
        span = timeline(directory, scheme, cmd)
        if span and span[1] is not None:
            print("  under strace: %.1f ms from exec to exit, %.1f ms (%.0f%%) before the first socket"
                  % (span[0] * 1000, span[1] * 1000, 100 * span[1] / span[0]))
        stats = loader_statistics(cmd)
        wanted = ["total startup time in dynamic loader", "time needed for relocation",
                  "time needed to load objects", "number of relocations",
                  "number of relocations from cache", "number of relative relocations",
                  "final number of relocations"]
        shown = ["%s: %s" % (k, stats[k]) for k in wanted if k in stats]
        if shown:
            print("  loader (LD_DEBUG=statistics):")
            for s in shown:
                print("    " + s)
        elif kind == "static":
            print("  loader: none (static executable)")
    print()
    print("Full reports: %s/profile-*.txt" % directory)


if __name__ == "__main__":
    main(sys.argv)
