#!/usr/bin/env bash
# Runs the end-to-end, FastAGI and outbox suites with the normal build
# (build/, which must be built) under valgrind's memcheck: no error and no
# leak allowed. The cases marked slow (fixed limits waited out, hundreds of
# sessions, many stops) are left to the runs without memcheck.
#
#   scripts/memcheck.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The suites start the program and the server by the paths in HOLLOWMERE_AGI
# and HOLLOWMERE_FASTAGI: stand-ins of the same names run them under
# memcheck, one log per process. A memcheck error changes the exit status,
# which the tests see; the logs say what it was.
memcheck=$PWD/build-memcheck
rm -rf "$memcheck"
mkdir -p "$memcheck/valgrind"
for program in hollowmere_agi hollowmere_fastagi; do
  cat >"$memcheck/$program" <<EOS
#!/bin/sh
exec valgrind -q --error-exitcode=99 --leak-check=full \\
  --errors-for-leak-kinds=definite,possible --log-file="$memcheck/valgrind/%p.log" \\
  "$PWD/build/$program" "\$@"
EOS
  chmod +x "$memcheck/$program"
done
echo "==> The suites under memcheck, side by side (logs: $memcheck/logs/)"
status=0
/usr/bin/python3 scripts/lib/run_suites.py build "$memcheck" \
  --suite end_to_end fastagi outbox outbox_faults \
  --program HOLLOWMERE_AGI="$memcheck/hollowmere_agi" HOLLOWMERE_FASTAGI="$memcheck/hollowmere_fastagi" \
  -- -m "not slow" || status=$?
runs=$(find "$memcheck/valgrind" -name '*.log' | wc -l)
reports=$(find "$memcheck/valgrind" -name '*.log' -size +0)
if [[ -n "$reports" ]]; then
  for log in $reports; do echo "== $log"; cat "$log"; done
  status=1
fi
echo "    memcheck: $runs runs of the program or the server, $(echo -n "$reports" | grep -c . || true) with a report"
exit "$status"
