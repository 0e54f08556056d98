#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, under AddressSanitizer
# and UndefinedBehaviorSanitizer, in build-fuzz, and runs each for a while. Any
# crash, leak, sanitizer report, broken property or hang fails the run.
#
#   scripts/fuzz.sh                  20 seconds per target (what scripts/test.sh runs)
#   scripts/fuzz.sh 1800             the longer run: half an hour per target
#   scripts/fuzz.sh 300 config       some targets only
#
# Each target starts from its seeds in tests/fuzz/corpus/<target> and keeps
# what it finds in build-fuzz/corpus/<target>, so later runs go on from there.
# A failing input is saved in build-fuzz/artifacts/; replay it with
#   build-fuzz/tests/fuzz/<target>_fuzz build-fuzz/artifacts/<file>
# Two targets run at a time (QUILLMERE_JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
[[ $# -gt 0 ]] && shift
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(config probe_verdict job_event applescript_quote launch_agent normalize_app_url)
fi
jobs=${QUILLMERE_JOBS:-2}
dir=build-fuzz
# As scripts/test.sh: a new build folder is Ninja's.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQUILLMERE_WITH_GTK=OFF -DQUILLMERE_FUZZ=ON -DQUILLMERE_SANITIZE="address;undefined" >/dev/null
cmake --build "$dir" -j"$jobs" --target fuzz_targets >/dev/null
echo "-- $dir built in $SECONDS s"

mkdir -p "$dir/artifacts" "$dir/logs"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local target=$1
  local corpus=$dir/corpus/$target
  local opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-")
  [[ -f tests/fuzz/$target.dict ]] && opts+=(-dict="tests/fuzz/$target.dict")
  mkdir -p "$corpus"
  "$dir/tests/fuzz/${target}_fuzz" "${opts[@]}" "$corpus" "tests/fuzz/corpus/$target" \
    >"$dir/logs/$target.log" 2>&1
}

report() {
  local target=$1 status=$2
  local log=$dir/logs/$target.log
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [[ $status -eq 0 ]]; then
    printf '%-20s %10s runs in %s s, corpus %s\n' "$target" "${runs:-?}" "$seconds" \
      "$(find "$dir/corpus/$target" -type f | wc -l)"
  else
    echo "$target FAILED (exit $status); the end of $log:"
    tail -n 40 "$log"
  fi
}

failed=0
declare -A running=()
for target in "${targets[@]}"; do
  while [[ ${#running[@]} -ge $jobs ]]; do
    wait -n -p done_pid && status=0 || status=$?
    for t in "${!running[@]}"; do
      if [[ ${running[$t]} == "$done_pid" ]]; then
        report "$t" "$status"
        [[ $status -eq 0 ]] || failed=1
        unset "running[$t]"
      fi
    done
  done
  run_one "$target" &
  running[$target]=$!
done
for t in "${!running[@]}"; do
  wait "${running[$t]}" && status=0 || status=$?
  report "$t" "$status"
  [[ $status -eq 0 ]] || failed=1
done
exit "$failed"
