#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) into build-fuzz/ and runs each for a
# bounded time, starting from the seeds in fuzz/corpus/<target>/. Fails
# when any target crashes, hangs or runs out of memory, and says how to
# reproduce it.
#
#   scripts/fuzz.sh [-v] [--build|--built] [seconds-per-target] [target...]
#
# --build only builds the targets; --built runs them as they were built.
#
# The build keeps its output in build-fuzz/logs/ (-v shows it instead).
# Inputs that reach new code are kept in build-fuzz/corpus/<target>/, so a
# later run goes on from there; fuzz/corpus/ is only read.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/step.sh
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi
compile=true run=true
case "${1:-}" in
  --build) run=false; shift ;;
  --built) compile=false; shift ;;
esac

seconds=${1:-9}
shift || true
all_targets=(agi_input_fuzzer set_variable_fuzzer form_encoding_fuzzer
             request_url_fuzzer proxy_choice_fuzzer gzip_decoder_fuzzer
             fastagi_session_fuzzer outbox_record_fuzzer)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

# The longest input each target gets: room for a command line past its
# cap.
declare -A max_len=(
  [agi_input_fuzzer]=4096 [set_variable_fuzzer]=10000 [form_encoding_fuzzer]=4096
  [request_url_fuzzer]=2048 [proxy_choice_fuzzer]=1024 [gzip_decoder_fuzzer]=4096
  [fastagi_session_fuzzer]=4096 [outbox_record_fuzzer]=4096
)

build=build-fuzz
if $compile; then
  bash scripts/install_packages.sh @build @fuzz
  step "$build/logs/configure.log" "Configuring $build/" \
    cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  step "$build/logs/build.log" "Building the fuzz targets in $build/" \
    cmake --build "$build" -j"$(nproc)" -- --no-print-directory
fi
$run || exit 0

mkdir -p "$build/artifacts" "$build/logs"
for target in "${targets[@]}"; do
  [[ -n "${max_len[$target]:-}" ]] || { echo "no such fuzz target: $target" >&2; exit 2; }
done

# usage: fuzz_target TARGET: its run in $build/logs/TARGET.log, its exit
# status in $build/logs/TARGET.status
fuzz_target() {
  local target=$1 options status=0
  mkdir -p "$build/corpus/$target"
  options=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=20
           -rss_limit_mb=2048 -artifact_prefix="$build/artifacts/$target-")
  [[ -f "fuzz/$target.dict" ]] && options+=(-dict="fuzz/$target.dict")
  "$build/$target" "${options[@]}" "$build/corpus/$target" "fuzz/corpus/$target" \
    >"$build/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$target.status"
}

# Each target for its time on a core of its own, as many at once as there
# are cores.
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  fuzz_target "$target" &
done
wait

passed=0
failed=()
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  if [[ $(cat "$build/logs/$target.status") == 0 ]]; then
    echo "$target: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
    passed=$((passed + 1))
  else
    failed+=("$target")
    echo "$target: FAILED; last lines of $log:"
    # The report without the frames of libFuzzer and libc around it.
    grep -vE ' in fuzzer::|libc\.so|__sanitizer_print_stack_trace|/nptl/|/stdlib/|/csu/|_start ' "$log" |
      tail -n 25 | sed 's/^/  /'
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    [[ -n "$artifact" ]] && echo "  reproduce: $build/$target $artifact"
  fi
done

echo "fuzz: $passed passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
