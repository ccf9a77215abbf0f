#!/usr/bin/env bash
# Set-up, build, and every test: unit, end-to-end, network test bed, fault,
# real-peer and package tests on the build that ships (static lean libcurl)
# and again on Debian's shared libcurl; then the same suites on a sanitized
# build and under memcheck, and a bounded round of every fuzz target.
#
#   scripts/test.sh [-v]     -v (or VERBOSE=1) shows every build step's output
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/step.sh
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi

bash scripts/setup.sh test
# Two at a time on two cores; the tests that time a loaded server run alone.
(cd build && ctest -j2 --output-on-failure --timeout 600)

step build-shared-curl/logs/configure.log "Configuring build-shared-curl/ (Debian's shared libcurl)" \
  cmake --preset shared-curl
step build-shared-curl/logs/build.log "Building build-shared-curl/" cmake --build --preset shared-curl
ctest --preset shared-curl

bash scripts/sanitize.sh --valgrind
bash scripts/fuzz.sh
