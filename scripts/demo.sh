#!/usr/bin/env bash
# Set-up, build, then one message sent exactly as Asterisk would run the
# program, against a local sample message API and a simulated AGI host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
/usr/bin/python3 tools/demo.py build/hollowmere_agi
