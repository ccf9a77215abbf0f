#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# (preset asan-ubsan, into build-asan/) and runs every ctest test there, so the
# end-to-end suites drive the sanitized program. The program links the static
# lean libcurl exactly as it ships (built by its own script, so not itself
# instrumented). Any report fails the run.
#
#   scripts/sanitize.sh [-v]              the sanitizer build and its tests
#   scripts/sanitize.sh [-v] --valgrind   then also the end-to-end, FastAGI and
#                                         outbox suites with the normal build (build/)
#                                         under valgrind's memcheck: no error
#                                         and no leak allowed
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/step.sh
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi

valgrind=false
case "${1:-}" in
  --valgrind) valgrind=true ;;
  "") ;;
  *) echo "usage: $0 [-v] [--valgrind]" >&2; exit 2 ;;
esac

# Installs whatever the build and the tests need, and builds build/.
bash scripts/setup.sh test

step build-asan/logs/configure.log "Configuring build-asan/ (preset asan-ubsan)" \
  cmake --preset asan-ubsan
step build-asan/logs/build.log "Building build-asan/" cmake --build --preset asan-ubsan
ctest --preset asan-ubsan

$valgrind || exit 0

# The suites start the program and the server by the paths in HOLLOWMERE_AGI
# and HOLLOWMERE_FASTAGI: stand-ins of the same names run them under
# memcheck, one log per process. A memcheck error changes the exit status,
# which the tests see; the logs say what it was.
memcheck=$PWD/build-memcheck
rm -rf "$memcheck"
mkdir -p "$memcheck/logs"
for program in hollowmere_agi hollowmere_fastagi; do
  cat >"$memcheck/$program" <<EOF
#!/bin/sh
exec valgrind -q --error-exitcode=99 --leak-check=full \\
  --errors-for-leak-kinds=definite,possible --log-file="$memcheck/logs/%p.log" \\
  "$PWD/build/$program" "\$@"
EOF
  chmod +x "$memcheck/$program"
done
status=0
HOLLOWMERE_AGI="$memcheck/hollowmere_agi" HOLLOWMERE_FASTAGI="$memcheck/hollowmere_fastagi" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || status=$?
# The FastAGI server's own cases, but for those marked slow (the fixed 10 s
# and 60 s limits waited out, a thousand sessions, many stops).
HOLLOWMERE_FASTAGI="$memcheck/hollowmere_fastagi" unshare -mn \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "not slow" tests/fastagi || status=$?
# The outbox: kept, delivered later, the operators' tools, and its faults.
for suite in tests/outbox tests/outbox_faults; do
  HOLLOWMERE_FASTAGI="$memcheck/hollowmere_fastagi" unshare -mn \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "not slow" "$suite" || status=$?
done
runs=$(find "$memcheck/logs" -name '*.log' | wc -l)
reports=$(find "$memcheck/logs" -name '*.log' -size +0)
if [[ -n "$reports" ]]; then
  for log in $reports; do echo "== $log"; cat "$log"; done
  status=1
fi
echo "memcheck: $runs runs of the program or the server, $(echo -n "$reports" | grep -c . || true) with a report"
exit "$status"
