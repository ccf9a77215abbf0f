#!/usr/bin/env bash
# Set-up, build, and every test: unit, end-to-end, network test bed, fault,
# real-peer and package tests on the build that ships (static lean libcurl)
# and again on Debian's shared libcurl; then the same suites on a sanitized
# build and under memcheck, and a bounded round of every fuzz target.
#
#   scripts/test.sh [-v]     -v (or VERBOSE=1) shows every build step's output
#
# Each stage has a heading and keeps its details in its build's logs/; a
# stage that fails lets the later ones run where they do not need it. The
# run ends with a table of the stages and the slowest tests, and a last
# line "total: N passed, N failed"; the exit status is 1 when anything
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/step.sh
source scripts/lib/ctest.sh
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi

mkdir -p build/logs
stages=build/logs/stages.tsv
: >"$stages"
failed=0

# usage: stage NAME HEADING COMMAND...
stage() {
  local name=$1 start=$SECONDS status=0
  echo
  echo "== $2"
  shift 2
  "$@" || status=$?
  printf '%s\t%d\t%d\t%d\n' "$name" "$start" $((SECONDS - start)) "$status" >>"$stages"
  ((status == 0)) || failed=1
  return "$status"
}

skipped() {
  printf '%s\t%d\t0\tskipped\n' "$1" "$SECONDS" >>"$stages"
}

summary() {
  /usr/bin/python3 scripts/lib/summary.py "$stages" "$SECONDS" \
    --ctest build=build --ctest shared-curl=build-shared-curl --ctest asan=build-asan \
    --pytest memcheck=build-memcheck/pytest --fuzz build/logs/fuzz.log
  exit "$failed"
}

build_shared_curl() {
  step build-shared-curl/logs/configure.log "Configuring build-shared-curl/" \
    cmake --preset shared-curl &&
  step build-shared-curl/logs/build.log "Building build-shared-curl/" \
    cmake --build --preset shared-curl -j"$(nproc)"
}

# The builds after build/ go one after another beside the tests, at idle
# priority: most of a test's time is spent waiting on its peers and on the
# limits it checks, and a build at idle priority takes only the cores the
# tests leave. Each build's end is a line on the pipe that `built` reads:
# STAGE START SECONDS STATUS. Their steps' lines go to
# build/logs/builds-beside.log.
builds_beside() {
  chrt --idle -p 0 "$BASHPID" >/dev/null
  beside shared-curl-build build_shared_curl
  beside sanitizers-build bash scripts/sanitize.sh --build
  beside fuzz-build bash scripts/fuzz.sh --build
}

# usage: beside STAGE COMMAND...
beside() {
  local start=$SECONDS status=0
  "${@:2}" || status=$?
  echo "$1 $start $((SECONDS - start)) $status" >&"$done_fd"
}

# usage: built STAGE HEADING BUILD: the stage of a build made beside the
# tests: awaits its end, with a line of progress from the builds' log.
built() {
  local name=$1 build=$3 ended=() waited start=$SECONDS log=build/logs/builds-beside.log
  echo
  echo "== $2"
  echo "==> Waiting for $build/, built beside the tests (log: $log)"
  while :; do
    waited=0
    read -r -t "$step_every" -u "$builds_fd" -a ended || waited=$?
    ((waited > 128)) || break
    echo "    [$(step_time $((SECONDS - start)))] $(step_latest "$log")"
  done
  [[ ${ended[0]:-} == "$name" ]] || ended=("$name" "$SECONDS" 0 "lost")
  printf '%s\t%d\t%d\t%s\n' "${ended[@]}" >>"$stages"
  if [[ ${ended[3]} == 0 ]]; then
    echo "    built in $(step_time "${ended[2]}"), from $(step_time "${ended[1]}") into the run"
    return 0
  fi
  failed=1
  echo "    FAILED (exit status ${ended[3]}); last lines of $log:"
  tail -n "$step_tail" "$log" | sed 's/^/    | /'
  return 1
}

fuzz() {
  bash scripts/fuzz.sh --built | tee build/logs/fuzz.log
}

# No record of an earlier run may count in this one's summary.
rm -rf build*/logs/ctest.xml build*/Testing/pytest build-memcheck/pytest build/logs/fuzz.log
stage set-up "Set-up: packages, configure and build build/" bash scripts/setup.sh test || summary
exec {builds_fd}< <(exec {done_fd}>&1 >build/logs/builds-beside.log 2>&1 </dev/null; builds_beside)
stage tests "Tests on build/ (the static lean libcurl, as it ships)" \
  run_ctest "Running build/'s tests" build --test-dir build --timeout 600
if built shared-curl-build "Build with Debian's shared libcurl" build-shared-curl; then
  stage shared-curl "Tests with Debian's shared libcurl" \
    run_ctest "Running build-shared-curl/'s tests" build-shared-curl --preset shared-curl
else
  skipped shared-curl
fi
if built sanitizers-build "Build with AddressSanitizer and UndefinedBehaviorSanitizer" build-asan; then
  stage sanitizers "Tests with AddressSanitizer and UndefinedBehaviorSanitizer" \
    bash scripts/sanitize.sh --built
else
  skipped sanitizers
fi
stage memcheck "The end-to-end, FastAGI and outbox suites under valgrind's memcheck" \
  bash scripts/memcheck.sh
if built fuzz-build "The fuzz targets' build" build-fuzz; then
  stage fuzz "A bounded round of every fuzz target" fuzz
else
  skipped fuzz
fi
exec {builds_fd}<&-
summary
