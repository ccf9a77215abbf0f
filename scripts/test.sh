#!/usr/bin/env bash
# Set-up, build, and every test: unit, end-to-end, network test bed, fault
# and package tests; then the same suites on a sanitized build and under
# memcheck, and a bounded round of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
(cd build && ctest --output-on-failure --timeout 600)
bash scripts/sanitize.sh --valgrind
bash scripts/fuzz.sh
