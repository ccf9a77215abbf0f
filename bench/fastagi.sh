#!/usr/bin/env bash
# The FastAGI server's speed, scale and staying power, against the same local
# nginx as bench/run.sh (plain http; https with TLS 1.3 and HTTP/2 through a
# test CA made for the run), in one run so that the figures compare:
#
#   bash bench/fastagi.sh
#
# It builds the programs into build-bench/ (Release, default options) and
# runs, each against the same nginx: the load generator against its stand-in
# server (its own ceiling); hollowmere_fastagi at concurrency 1, 16, 256 and
# 4,096; the same at 256 over http without and with --metrics while a
# scraper asks every second (three rounds of each); sessions that name a
# profile of the server's beside ten-argument ones at 1 and 256 over http
# (three rounds of each); the outbox (--outbox): messages queued/s with the
# API refused, a backlog's drain beside normal delivery while new messages
# come, a start on 100,000 queued entries, and the CPU cost of --outbox with
# the API healthy; answering once kept beside answering when delivered, for
# one PBX and sixteen that run one message at a time, the API at once, at
# 50 ms and at 2 s, and its CPU cost; hollowmere_agi as a process per message and a
# threaded Python FastAGI script at 1 and 16; 10,000 sessions at once
# against an API that answers after 2 seconds; a storm of API faults,
# misbehaving clients and a SIGTERM under load, each ending with a line that
# counts what was lost; and a soak at a steady rate. Then it prints the tables (also in
# build-bench/fastagi-results/table.txt, with results.json and every log).
# About 30 minutes on two cores, 10 of them the soak.
#
# Knobs: BENCH_SCALE (1: sessions per step, as a factor), BENCH_SOAK_SECONDS
# (600), BENCH_SOAK_RATE (200 sessions/s), BENCH_HOLD_SESSIONS (10000),
# BENCH_HOLD_DELAY (2 s), BENCH_OUT (build-bench/fastagi-results), BENCH_STEPS
# (the steps to run, comma-separated, e.g. metrics_cost,profile_cost or
# outbox_queue,outbox_drain,outbox_start,outbox_cost or answer_kept,answer_cost;
# default all).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
source "$here/local_nginx.sh"
case ${1-} in
  -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "fastagi.sh: no arguments; see --help" >&2; exit 2 ;;
esac

if ((EUID != 0)); then
  # Resetting a process's peak memory between steps needs root, as do the
  # packages below.
  echo "fastagi.sh: run as root" >&2
  exit 2
fi
# The generator is built with the tests, which want GoogleTest; nginx is
# neither started nor left enabled at boot.
bash "$repo/scripts/install_packages.sh" @build @demo libgtest-dev libgmock-dev nginx-light \
  curl openssl python3-requests valgrind

build=$repo/build-bench
source "$repo/scripts/lib/step.sh"
step "$build/logs/configure.log" "Configuring $build (Release, default options)" \
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
step "$build/logs/fastagi-build.log" "Building the FastAGI server, the program and the generator" \
  cmake --build "$build" -j"$(nproc)" --target hollowmere_fastagi hollowmere_agi fastagi_load \
  fastagi_standin
out=${BENCH_OUT:-$build/fastagi-results}
mkdir -p "$out"
out=$(realpath "$out")
rm -f "$out"/*.log "$out"/*.json "$out"/*.jsonl "$out"/*.txt

make_scratch hollowmere-fastagi-bench
echo "== test CA and nginx"
make_test_ca "$work"
upstream_port=$(free_ports 1)
start_local_nginx "$work" "$upstream_port" || exit 1

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy \
  SSL_CERT_FILE SSL_CERT_DIR
/usr/bin/python3 "$here/fastagi_bench.py" --build "$build" --work "$work" --out "$out" \
  --http-port "$http_port" --https-port "$https_port" --upstream-port "$upstream_port" \
  --nginx-pid "$nginx_pid"
