"""The whole run's summary, from the records the stages left: each stage's
time and result, the ten slowest tests, and last a plain tally of every
test case the run ran, which the CI reads.

  summary.py STAGES SECONDS [--ctest LABEL=BUILD]... [--pytest LABEL=DIR]... [--fuzz LOG]

STAGES holds a line per stage: name, seconds into the run when it began,
seconds it took, exit status (or "skipped"); the builds made beside the
tests overlap the stages around them. SECONDS is the whole run's time.
A build's ctest record is BUILD/logs/ctest.xml; a pytest file that ctest ran
counts by its own cases (BUILD/Testing/pytest/SUITE.FILE.xml), any other
ctest test as one. A --pytest directory holds pytest records only, and the
fuzz log's last "fuzz: N passed, M failed" line counts the fuzz targets."""

import argparse
import glob
import re
import sys
import xml.etree.ElementTree as ElementTree


def cases(path):
    """(name, seconds, passed) of each case in a JUnit file; None when there is none."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    found = []
    for case in root.iter("testcase"):
        kinds = {child.tag for child in case}
        if "skipped" in kinds or case.get("status") in ("notrun", "disabled"):
            continue
        passed = not kinds & {"failure", "error"} and case.get("status", "run") == "run"
        name = case.get("name")
        if case.get("classname") and case.get("classname") != name:
            name = case.get("classname").removeprefix("tests.").replace(".", "/") + ".py::" + name
        found.append((name, float(case.get("time") or 0), passed))
    return found


def ctest_cases(build):
    for name, seconds, passed in cases(f"{build}/logs/ctest.xml") or []:
        inner = cases(f"{build}/Testing/pytest/{name.replace('/', '.')}.xml")
        if inner is None:
            yield name, seconds, passed
        else:
            # A file whose cases all passed may still fail (memcheck, an
            # error at the end): then it counts as one failure more.
            yield from inner
            if not passed and all(ok for _, _, ok in inner):
                yield name, seconds, False


def pytest_cases(folder):
    for path in sorted(glob.glob(f"{folder}/*.xml")):
        yield from cases(path) or []


def fuzz_tally(log):
    try:
        with open(log, errors="replace") as f:
            found = re.findall(r"^fuzz: (\d+) passed, (\d+) failed$", f.read(), re.M)
    except OSError:
        return 0, 0
    return tuple(map(int, found[-1])) if found else (0, 0)


def minutes(seconds):
    return "%d:%02d" % divmod(int(seconds), 60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("stages")
    parser.add_argument("seconds", type=int)
    parser.add_argument("--ctest", action="append", default=[])
    parser.add_argument("--pytest", action="append", default=[])
    parser.add_argument("--fuzz")
    args = parser.parse_args()

    every = []
    for label, source, read in ([(*a.split("=", 1), ctest_cases) for a in args.ctest]
                                + [(*a.split("=", 1), pytest_cases) for a in args.pytest]):
        every += [(label, *case) for case in read(source)]

    print("\n== Summary")
    print("  %-28s %7s %7s  %s" % ("stage", "from", "time", "result"))
    with open(args.stages) as f:
        for line in f:
            name, start, seconds, status = line.rstrip("\n").split("\t")
            result = {"0": "passed", "skipped": "skipped"}.get(status, f"FAILED ({status})")
            print("  %-28s %7s %7s  %s" % (name, minutes(int(start)), minutes(int(seconds)),
                                          result))
    print("  %-28s %7s %7s" % ("whole run", "", minutes(args.seconds)))

    print("\n  the ten slowest tests:")
    for label, name, seconds, _ in sorted(every, key=lambda c: -c[2])[:10]:
        print("  %7.1f s  %-11s  %s" % (seconds, label, name))

    failed = [(label, name) for label, name, _, passed in every if not passed]
    if failed:
        print("\n  failed:")
        for label, name in failed:
            print("    %-11s  %s" % (label, name))
    fuzz_passed, fuzz_failed = fuzz_tally(args.fuzz) if args.fuzz else (0, 0)
    passed = len(every) - len(failed) + fuzz_passed
    print(f"\ntotal: {passed} passed, {len(failed) + fuzz_failed} failed")


if __name__ == "__main__":
    sys.exit(main())
