#!/usr/bin/env bash
# Installs what one layer of work needs on Debian 12, with the layers below
# it, then configures and builds hollowmere_agi into build/. Safe to run
# again: it installs only what is missing and rebuilds only what changed.
#
#   scripts/setup.sh [-v] build|demo|test
#
#   build  compiler, CMake and the libraries the program links
#          (scripts/packages/build.txt); build/ without the tests
#   demo   build, plus Python for the simulated AGI host and sample API
#          (scripts/packages/demo.txt)
#   test   demo, plus GoogleTest, pytest, the test servers, valgrind and
#          clang (scripts/packages/test.txt, fuzz.txt); build/ with the tests
#
# Long steps print a line of progress at least every 15 seconds and keep
# their whole output in build/logs/; -v (or VERBOSE=1) shows it instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/step.sh
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi

case "${1:-}" in
  build) lists=(@build) testing=OFF ;;
  demo) lists=(@build @demo) testing=OFF ;;
  test) lists=(@build @demo @test @fuzz) testing=ON ;;
  *) echo "usage: $0 [-v] build|demo|test" >&2; exit 2 ;;
esac

bash scripts/install_packages.sh "${lists[@]}"

step build/logs/configure.log "Configuring build/ (the first time also builds the lean libcurl)" \
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=$testing
step build/logs/build.log "Building build/" cmake --build build -j"$(nproc)"
