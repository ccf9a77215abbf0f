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
  printf '%s\t%d\t%d\n' "$name" $((SECONDS - start)) "$status" >>"$stages"
  ((status == 0)) || failed=1
  return "$status"
}

skipped() {
  printf '%s\t0\tskipped\n' "$1" >>"$stages"
}

summary() {
  /usr/bin/python3 scripts/lib/summary.py "$stages" \
    --ctest build=build --ctest shared-curl=build-shared-curl --ctest asan=build-asan \
    --pytest memcheck=build-memcheck/pytest --fuzz build/logs/fuzz.log
  exit "$failed"
}

shared_curl() {
  step build-shared-curl/logs/configure.log "Configuring build-shared-curl/" \
    cmake --preset shared-curl &&
  step build-shared-curl/logs/build.log "Building build-shared-curl/" \
    cmake --build --preset shared-curl -j"$(nproc)" &&
  run_ctest "Running build-shared-curl/'s tests" build-shared-curl --preset shared-curl
}

fuzz() {
  bash scripts/fuzz.sh | tee build/logs/fuzz.log
}

# No record of an earlier run may count in this one's summary.
rm -rf build*/logs/ctest.xml build*/Testing/pytest build-memcheck/pytest build/logs/fuzz.log
stage set-up "Set-up: packages, configure and build build/" bash scripts/setup.sh test || summary
stage tests "Tests on build/ (the static lean libcurl, as it ships)" \
  run_ctest "Running build/'s tests" build --test-dir build --timeout 600
stage shared-curl "Build and tests with Debian's shared libcurl" shared_curl
stage sanitizers "Build and tests with AddressSanitizer and UndefinedBehaviorSanitizer" \
  bash scripts/sanitize.sh
stage memcheck "The end-to-end, FastAGI and outbox suites under valgrind's memcheck" \
  bash scripts/memcheck.sh
stage fuzz "A bounded round of every fuzz target" fuzz
summary
