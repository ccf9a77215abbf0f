#!/usr/bin/env bash
# Set-up, build, and every test: unit tests and end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd build
ctest --output-on-failure --timeout 600
