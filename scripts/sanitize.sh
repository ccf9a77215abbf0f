#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# (preset asan-ubsan, into build-asan/) and runs every ctest test there, so the
# end-to-end suites drive the sanitized program. The program links the static
# lean libcurl exactly as it ships (built by its own script, so not itself
# instrumented; build/'s, or built there first). Any report fails the run.
#
#   scripts/sanitize.sh [-v]              the sanitizer build and its tests
#   scripts/sanitize.sh [-v] --build      the build alone
#   scripts/sanitize.sh [-v] --built      the tests alone, on build-asan/ as it is
#   scripts/sanitize.sh [-v] --valgrind   the build and its tests, then also the
#                                         end-to-end, FastAGI and outbox suites with
#                                         the normal build (build/) under valgrind's
#                                         memcheck (scripts/memcheck.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/step.sh
source scripts/lib/ctest.sh
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi

build=true tests=true valgrind=false
case "${1:-}" in
  --build) tests=false ;;
  --built) build=false ;;
  --valgrind) valgrind=true ;;
  "") ;;
  *) echo "usage: $0 [-v] [--build|--built|--valgrind]" >&2; exit 2 ;;
esac

if $build; then
  bash scripts/install_packages.sh @build @demo @test
  step build-asan/logs/configure.log "Configuring build-asan/ (preset asan-ubsan)" \
    cmake --preset asan-ubsan
  step build-asan/logs/build.log "Building build-asan/" cmake --build --preset asan-ubsan -j"$(nproc)"
fi
$tests || exit 0
run_ctest "Running build-asan/'s tests" build-asan --preset asan-ubsan

$valgrind || exit 0
# memcheck runs the normal build.
bash scripts/setup.sh test
bash scripts/memcheck.sh
