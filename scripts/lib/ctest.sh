# A build's tests, told quietly. Sourced by the scripts after step.sh.
#
#   run_ctest DESCRIPTION BUILD CTEST-OPTION...
#
# Runs ctest with twice as many tests at once as there are cores (most of a
# test's time is spent waiting on its peers and the limits it checks; the
# tests marked RUN_SERIAL run alone) as a step:
# its Start/Passed lines go to BUILD/logs/ctest.log, a line of progress
# shows while it runs, and ctest's record of each test goes to
# BUILD/logs/ctest.xml for the run's summary (each pytest file leaves its
# own cases' record in BUILD/Testing/pytest/). A failed test's output is
# shown.
run_ctest() {
  local what=$1 build=$2 status=0 step_tail=15
  shift 2
  rm -rf "$build/Testing/pytest" "$build/logs/ctest.xml"
  mkdir -p "$build/logs"
  step "$build/logs/ctest.log" "$what" ctest -j"$((2 * $(nproc)))" --output-on-failure \
    --output-junit "$PWD/$build/logs/ctest.xml" "$@" || status=$?
  ((status == 0)) || ctest_failures "$build/logs/ctest.log"
  return "$status"
}

# The output ctest printed under each test that did not pass: from its
# result line to the next test's line.
ctest_failures() {
  awk '/^ *[0-9]+\/[0-9]+ Test +#/ { shown = ($0 !~ / Passed /) }
       /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { shown = 0 }
       shown' "$1" | head -n 400 | sed 's/^/    | /'
}
