#!/usr/bin/env bash
# Whole-process benchmark of hollowmere_agi against what users would run
# instead, over a real local nginx (plain http, and https with TLS 1.3 and
# HTTP/2 through a test CA made here).
#
#   bench/run.sh [--profile] [--compare LABEL=PATH]... [PROGRAM]
#
# Without PROGRAM it builds the program with the project's default options
# (Release) into build-bench/ and measures that. Each --compare adds another
# build of the program (an older one, another link) to the same runs, so a
# before/after comparison comes from one hyperfine run rather than two
# differently loaded ones; the goals are judged for PROGRAM. Results, raw
# hyperfine JSON and callgrind files go to $BENCH_OUT (default
# build-bench/bench-results).
# --profile also writes where start-up goes (callgrind top functions and
# objects, system calls, dynamic loader statistics) and prints a summary.
#
# Knobs: BENCH_RUNS (300), BENCH_HTTPS_RUNS (100), BENCH_WARMUP (20),
# BENCH_TRUST=file|bundle|dir: the trust store every contender is given:
# the test CA alone in SSL_CERT_FILE; the system's whole CA bundle with the
# test CA appended (what parsing a real bundle costs); or a hashed directory
# holding the test CA in SSL_CERT_DIR (looked up lazily, on top of whatever
# each build's default trust store is).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
source "$here/local_nginx.sh"
runs=${BENCH_RUNS:-300}
https_runs=${BENCH_HTTPS_RUNS:-100}
warmup=${BENCH_WARMUP:-20}
trust=${BENCH_TRUST:-file}
profile=0
program=
compare_labels=()
compare_paths=()

while (($#)); do
  arg=$1
  shift
  case $arg in
    --profile) profile=1 ;;
    --compare)
      [[ ${1-} == ?*=?* ]] || { echo "run.sh: --compare LABEL=PATH" >&2; exit 2; }
      [[ -x ${1#*=} ]] || { echo "run.sh: no program at ${1#*=}" >&2; exit 2; }
      compare_labels+=("${1%%=*}")
      compare_paths+=("$(realpath "${1#*=}")")
      shift ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $arg" >&2; exit 2 ;;
    *) program=$arg ;;
  esac
done

# --- tools -----------------------------------------------------------------
# command -> Debian package that provides it
declare -A tool_package=(
  [hyperfine]=hyperfine [nginx]=nginx [valgrind]=valgrind
  [callgrind_annotate]=valgrind [/usr/bin/time]=time [curl]=curl
  [openssl]=openssl [gcc]=gcc [/usr/bin/python3]=python3
)
((profile)) && tool_package[strace]=strace
missing=()
for tool in "${!tool_package[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${tool_package[$tool]}")
done
# A static floor needs libc's static archive, which gcc alone does not bring.
[[ -e /usr/lib/x86_64-linux-gnu/libc.a || -e /usr/lib/libc.a ]] ||
  compgen -G '/usr/lib/*/libc.a' >/dev/null || missing+=(libc6-dev)
# Installed like the project's other needs: nginx is neither started nor
# left enabled at boot.
bash "$repo/scripts/install_packages.sh" "${missing[@]}"

# --- program ---------------------------------------------------------------
if [[ -z $program ]]; then
  build=$repo/build-bench
  source "$repo/scripts/lib/step.sh"
  step "$build/logs/configure.log" "Configuring $build (Release, default options)" \
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  step "$build/logs/build.log" "Building hollowmere_agi in $build" \
    cmake --build "$build" -j"$(nproc)" --target hollowmere_agi
  program=$build/hollowmere_agi
fi
program=$(realpath "$program")
[[ -x $program ]] || { echo "run.sh: no program at $program" >&2; exit 2; }
out=${BENCH_OUT:-$repo/build-bench/bench-results}
mkdir -p "$out"
out=$(realpath "$out")
rm -f "$out"/*.json "$out"/*.tsv "$out"/callgrind.*

# --- scratch space and server ----------------------------------------------
make_scratch hollowmere-bench

gcc -O2 -static -o "$work/feed" "$here/feed.c"
gcc -O2 -static -o "$work/floor" "$here/floor.c"
cp "$here/curl_agi.sh" "$work/curl_agi.sh"

echo "== test CA, server certificate, 100 MiB replies"
make_test_ca "$work"
trust_env=()
case $trust in
  file) trust_env=("SSL_CERT_FILE=$work/ca.pem") ;;
  bundle)
    cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/bundle.pem"
    trust_env=("SSL_CERT_FILE=$work/bundle.pem") ;;
  dir)
    mkdir "$work/cadir"
    cp "$work/ca.pem" "$work/cadir/"
    openssl rehash "$work/cadir"
    trust_env=("SSL_CERT_DIR=$work/cadir") ;;
  *) echo "run.sh: BENCH_TRUST is file, bundle or dir" >&2; exit 2 ;;
esac
big_bytes=$((100 * 1024 * 1024))
api_dir=plugins/tarnwick/menu
mkdir -p "$work/www/big/$api_dir" "$work/www/big-gzip/$api_dir"
head -c "$big_bytes" <(yes 'hollowmere benchmark reply line, sixty-four bytes long........') \
  >"$work/www/big/$api_dir/api.php"
# The same body sent gzip-encoded, as an API behind a compressing server
# would: the program then holds the decoded body, never the whole encoded one.
ln -s "$work/www/big/$api_dir/api.php" "$work/www/big-gzip/$api_dir/api.php"
gzip -1 -c "$work/www/big/$api_dir/api.php" >"$work/www/big-gzip/$api_dir/api.php.gz"
chmod -R a+rX "$work/www"

start_local_nginx "$work" || exit 1

# --- contenders ------------------------------------------------------------
# The environment block Asterisk sends, then the replies to both commands:
# the program reads a reply only after writing, so they can wait in the file.
envfile=$work/agi-input
{
  printf 'agi_%s\n' 'request: hollowmere_agi' 'channel: Message/ast_msg_queue' \
    'language: en' 'type: Message' 'uniqueid: 1700000000.1' 'version: 20.0.0' \
    'callerid: 100' 'calleridname: Front Desk' 'callingpres: 0' 'callingani2: 0' \
    'callington: 0' 'callingtns: 0' 'dnid: unknown' 'rdnis: unknown' \
    'context: sms' 'extension: 1001' 'priority: 1' 'enhanced: 0.0' \
    'accountcode: ' 'threadid: 140000000000000'
  printf '\n200 result=1\n200 result=1\n'
} >"$envfile"

# Everything but the URL; the same for every contender.
args_after_url=(100 'sip:1001@127.0.0.1' 'Hello from the benchmark, room 12 (late check-out) "thanks"'
  42 sms pjsip 'PJSIP/100-00000001' main)
token=bench-7f3c9a41e2
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE http_proxy https_proxy HTTP_PROXY HTTPS_PROXY \
  ALL_PROXY all_proxy NO_PROXY no_proxy
export "${trust_env[@]}"
export TZ=${TZ:-UTC}

# Builds compared with the program, by their labels: "=LABEL".
compared=()
for label in "${compare_labels[@]}"; do compared+=("=$label"); done

# contender NAME URL -> the argv to run it with, in array $cmd
contender() {
  local i
  case $1 in
    hollowmere) cmd=("$program") ;;
    floor) cmd=("$work/floor") ;;
    curl-script) cmd=(/bin/bash "$work/curl_agi.sh") ;;
    =*)
      for i in "${!compare_labels[@]}"; do
        [[ ${compare_labels[i]} == "${1#=}" ]] && cmd=("${compare_paths[i]}")
      done ;;
  esac
  cmd+=("$token" "$2" "${args_after_url[@]}")
}
# One word for hyperfine -N, which splits commands as a POSIX shell would.
quoted() {
  local a s=
  for a; do s+="'${a//\'/\'\\\'\'}' "; done
  printf '%s' "${s% }"
}

http_url=http://127.0.0.1:$http_port
https_url=https://127.0.0.1:$https_port
expected_small='SET VARIABLE CHANNEL_RESULT SUCCESS
SET VARIABLE RESULT "{\"status\":\"queued\",\"id\":1}"'

echo "== checking that every contender does the job"
for scheme in http https; do
  url=${scheme}_url
  for name in hollowmere "${compared[@]}" curl-script floor; do
    [[ $scheme == https && $name == floor ]] && continue
    contender "$name" "${!url}"
    got=$("${cmd[@]}" <"$envfile" 2>"$work/stderr") || true
    if [[ $got != "$expected_small" ]]; then
      printf 'run.sh: %s over %s did not answer as expected:\n%s\n%s\n' \
        "$name" "$scheme" "$got" "$(cat "$work/stderr")" >&2
      exit 1
    fi
    spoke=$(tail -n 1 "$work/access.log")
    if [[ $scheme == https && $spoke != "$https_port HTTP/2.0 TLSv1.3 200 "* ]]; then
      echo "run.sh: $name did not speak HTTP/2 over TLS 1.3 to nginx: $spoke" >&2
      exit 1
    fi
  done
done
for big in big big-gzip; do
  contender hollowmere "$http_url/$big"
  "${cmd[@]}" <"$envfile" >"$work/big-out" 2>/dev/null || true
  got=$(head -c 100 "$work/big-out")
  if [[ $got != 'SET VARIABLE CHANNEL_RESULT SUCCESS
SET VARIABLE RESULT "hollowmere benchmark reply line'* ]]; then
    echo "run.sh: the 100 MiB reply from /$big was not received: $got" >&2
    exit 1
  fi
  spoke=$(tail -n 1 "$work/access.log")
  if [[ $big == big-gzip && $spoke != *' gzip '* ]]; then
    echo "run.sh: nginx did not send /$big gzip-encoded: $spoke" >&2
    exit 1
  fi
done

# --- timing ----------------------------------------------------------------
time_scheme() {  # scheme runs warmup contender...
  local scheme=$1 n=$2 w=$3 url=${1}_url name
  shift 3
  local hf=(hyperfine -N --style basic --warmup "$w" --runs "$n"
    --export-json "$out/$scheme.json")
  for name; do
    contender "$name" "${!url}"
    hf+=(-n "$name" "$(quoted "$work/feed" "$envfile" "${cmd[@]}")")
  done
  echo "== timing $scheme: $n runs each after $w warm-up runs (log: $out/hyperfine-$scheme.log)"
  "${hf[@]}" >"$out/hyperfine-$scheme.log" 2>&1 || {
    cat "$out/hyperfine-$scheme.log" >&2
    exit 1
  }
}
time_scheme http "$runs" "$warmup" hollowmere "${compared[@]}" floor curl-script
time_scheme https "$https_runs" "$((warmup / 2))" hollowmere "${compared[@]}" curl-script

# --- memory ----------------------------------------------------------------
# Peak resident set of the process (for the script: of its largest process),
# median of five runs.
peak_kb() {
  local i values=()
  for i in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$work/peak" "${cmd[@]}" <"$envfile" >/dev/null 2>&1
    values+=("$(tail -n 1 "$work/peak")")
  done
  printf '%s\n' "${values[@]}" | sort -n | sed -n 3p
}
echo "== peak memory"
for scheme in http https; do
  url=${scheme}_url
  for name in hollowmere "${compared[@]}" curl-script floor; do
    [[ $scheme == https && $name == floor ]] && continue
    contender "$name" "${!url}"
    printf '%s\t%s\tsmall\t%s\n' "$name" "$scheme" "$(peak_kb)" >>"$out/memory.tsv"
  done
  for big in big big-gzip; do
    contender hollowmere "${!url}/$big"
    printf '%s\t%s\t%s\t%s\n' hollowmere "$scheme" "$big" "$(peak_kb)" >>"$out/memory.tsv"
  done
done

# --- instructions ----------------------------------------------------------
echo "== instruction counts (callgrind, one run each)"
callgrind() {  # name scheme
  local file=$out/callgrind.$1.$2
  valgrind --tool=callgrind --callgrind-out-file="$file" "${cmd[@]}" \
    <"$envfile" >/dev/null 2>"$file.log"
  printf '%s\t%s\t%s\n' "$1" "$2" \
    "$(awk '/^(summary|totals):/ { print $2; exit }' "$file")" >>"$out/instructions.tsv"
}
# The script's count adds up every process it starts (bash, its subshell,
# curl): what a message costs in instructions, not in loader work alone.
callgrind_tree() {  # name scheme
  local file=$out/callgrind.$1.$2
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$file.%p" \
    "${cmd[@]}" <"$envfile" >/dev/null 2>"$file.log"
  local part sum=0
  for part in "$file".[0-9]*; do
    sum=$((sum + $(awk '/^(summary|totals):/ { print $2; exit }' "$part")))
  done
  printf '%s\t%s\t%s\n' "$1" "$2" "$sum" >>"$out/instructions.tsv"
}
for name in hollowmere "${compared[@]}"; do
  contender "$name" "$http_url"; callgrind "$name" http
  contender "$name" "$https_url"; callgrind "$name" https
done
contender floor "$http_url"; callgrind floor http
contender curl-script "$http_url"; callgrind_tree curl-script http
contender curl-script "$https_url"; callgrind_tree curl-script https

cat >"$out/meta.tsv" <<EOF
program	$program
trust	$trust
big_bytes	$big_bytes
EOF
/usr/bin/python3 "$here/report.py" "$out" | tee "$out/table.txt"

if ((profile)); then
  echo
  contender hollowmere "$http_url"; http_cmd=("${cmd[@]}")
  contender hollowmere "$https_url"; https_cmd=("${cmd[@]}")
  BENCH_ENVFILE=$envfile /usr/bin/python3 "$here/profile.py" "$out" \
    --http "${http_cmd[@]}" --https "${https_cmd[@]}" | tee "$out/profile.txt"
fi
