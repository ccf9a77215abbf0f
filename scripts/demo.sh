#!/usr/bin/env bash
# Set-up, build, then one message sent exactly as Asterisk would run the
# program, and again through the FastAGI server and its outbox, against a
# local sample message API and a simulated AGI host.
#
#   scripts/demo.sh [-v]     -v (or VERBOSE=1) shows every step's output
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi
bash scripts/setup.sh demo
echo "==> Sending one message through build/hollowmere_agi, then build/hollowmere_fastagi and its outbox"
/usr/bin/python3 tools/demo.py build/hollowmere_agi build/hollowmere_fastagi
