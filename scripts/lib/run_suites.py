"""Runs the pytest files of some of a build's ctest suites again, as ctest
would (the same command, namespace and environment), with the programs
(the environment variables that name them) swapped for stand-ins and
extra pytest options: memcheck's run of the suites.

  run_suites.py BUILD OUT --suite LABEL... --program VARIABLE=PATH...
                [-- PYTEST-OPTION...]

Files run side by side, one per core; those ctest runs alone (RUN_SERIAL)
run alone here too, after the rest. Each file's output goes to
OUT/logs/SUITE.FILE.log and its cases' record to OUT/pytest/SUITE.FILE.xml;
a line per suite tells its tally, and a failing file's output is shown.
The exit status is 1 when any file failed."""

import argparse
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor

# A file that hangs is cut here rather than by the CI's own limit.
FILE_TIMEOUT = 1800


def planned(build, suites):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    for test in json.loads(listing)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = props.get("LABELS", [])
        if labels and labels[0] in suites:
            yield test["name"], labels[0], test["command"], props


def prepared(command, env, out, name, programs, extra):
    stem = name.replace("/", ".")
    command = [f"--junitxml={out}/pytest/{stem}.xml" if arg.startswith("--junitxml=") else arg
               for arg in command]
    command[-1:-1] = extra  # before the file, which is last
    environment = dict(os.environ)
    for pair in env:
        key, _, value = pair.partition("=")
        environment[key] = programs.get(key, value)
    return command, environment, f"{out}/logs/{stem}.log"


def run(job):
    command, environment, log = job
    with open(log, "wb") as f:
        try:
            return subprocess.run(command, env=environment, stdout=f, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=FILE_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            f.write(b"\n(cut after %d s)\n" % FILE_TIMEOUT)
            return 124


def tally(out, names):
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for name in names:
        try:
            root = ElementTree.parse(f"{out}/pytest/{name.replace('/', '.')}.xml").getroot()
        except (OSError, ElementTree.ParseError):
            counts["failed"] += 1  # it never said: cut, or crashed
            continue
        for case in root.iter("testcase"):
            kinds = {child.tag for child in case}
            if kinds & {"failure", "error"}:
                counts["failed"] += 1
            elif "skipped" in kinds:
                counts["skipped"] += 1
            else:
                counts["passed"] += 1
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--suite", nargs="+", required=True)
    parser.add_argument("--program", nargs="+", default=[])
    argv = sys.argv[1:] + ["--"]
    split = argv.index("--")
    args = parser.parse_args(argv[:split])
    extra = argv[split + 1:-1]
    programs = dict(pair.partition("=")[::2] for pair in args.program)
    os.makedirs(f"{args.out}/logs", exist_ok=True)
    os.makedirs(f"{args.out}/pytest", exist_ok=True)

    tests = list(planned(args.build, args.suite))
    jobs = {name: prepared(command, props.get("ENVIRONMENT", []), args.out, name, programs,
                           extra)
            for name, _, command, props in tests}
    side = [name for name, _, _, props in tests if not props.get("RUN_SERIAL")]
    alone = [name for name, _, _, props in tests if props.get("RUN_SERIAL")]
    status = {}
    with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        status.update(zip(side, pool.map(run, (jobs[n] for n in side))))
    for name in alone:
        status[name] = run(jobs[name])

    for suite in args.suite:
        names = [name for name, label, _, _ in tests if label == suite]
        counts = tally(args.out, names)
        print(f"    {suite}: {counts['passed']} passed, {counts['failed']} failed"
              + (f", {counts['skipped']} skipped" if counts["skipped"] else ""))
    # pytest's 5: every case of the file deselected (all of them slow).
    failed = [name for name in status if status[name] not in (0, 5)]
    for name in failed:
        log = jobs[name][2]
        print(f"    {name} FAILED (exit status {status[name]}); last lines of {log}:")
        with open(log, errors="replace") as f:
            for line in f.read().splitlines()[-60:]:
                print(f"    | {line}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
