#!/usr/bin/env bash
# fuzz.sh [TARGET] [SECONDS]: builds the fuzz targets (clang, address and undefined sanitizers,
# libFuzzer) into build/fuzz, or into KALDERS_FUZZ_BUILD (a folder already configured with
# -DKALDERS_FUZZ=ON, such as the test command's sanitizer build), and runs TARGET (a folder name
# under fuzz/, e.g. unpackvar), or every target when TARGET is omitted or "all", for SECONDS each
# (default 60). Targets run KALDERS_FUZZ_JOBS at a time (default: the processor count). New inputs
# go to BUILD/runs/TARGET/corpus, never into the source tree; a crash, leak or time-out leaves its
# input in BUILD/runs/TARGET/ and makes the script fail. Prints, per target, the executions and
# the coverage reached. A target's own libFuzzer options (fuzz/NAME/NAME.options, one a line, such
# as a longer -max_len) come after the common ones and win. KALDERS_FUZZ_SEED fixes the fuzzer's random seed, so that a short run
# from the seeds repeats itself (the test command's runs check, they do not explore).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
target=${1:-all}
seconds=${2:-60}
jobs=${KALDERS_FUZZ_JOBS:-$(nproc)}
build=${KALDERS_FUZZ_BUILD:-build/fuzz}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DKALDERS_FUZZ=ON -DKALDERS_TESTS=OFF \
    -DKALDERS_BENCH=OFF >/dev/null
elif ! grep -q '^KALDERS_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "fuzz: $build is not configured with -DKALDERS_FUZZ=ON" >&2
  exit 2
fi

if [ "$target" = all ]; then
  targets=()
  for dir in fuzz/*/; do
    name=$(basename "$dir")
    [ -f "$dir/CMakeLists.txt" ] && targets+=("$name")
  done
else
  [ -f "fuzz/$target/CMakeLists.txt" ] || { echo "fuzz: no target $target under fuzz/" >&2; exit 2; }
  targets=("$target")
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# The sound routines connect to a sound server when first called: none is wanted here, and naming
# a server that is not there keeps the client library from starting one.
export PULSE_SERVER=unix:/nonexistent/kalders-fuzz
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run_one NAME: one target for $seconds, in its own folder (which is also its TMPDIR); its log is
# $build/runs/NAME/log.
run_one() {
  local name=$1
  local run="$root/$build/runs/$name"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
    -print_final_stats=1 -artifact_prefix=./)
  [ -f "fuzz/$name/$name.dict" ] && options+=(-dict="$root/fuzz/$name/$name.dict")
  if [ -f "fuzz/$name/$name.options" ]; then
    while read -r option; do [ -n "$option" ] && options+=("$option"); done <"fuzz/$name/$name.options"
  fi
  [ -n "${KALDERS_FUZZ_SEED:-}" ] && options+=(-seed="$KALDERS_FUZZ_SEED")
  local corpora=(corpus)
  [ -d "fuzz/$name/corpus" ] && corpora+=("$root/fuzz/$name/corpus")
  (cd "$run" && TMPDIR="$run" "$root/$build/fuzz/$name/fuzz_$name" "${options[@]}" "${corpora[@]}") \
    >"$run/log" 2>&1
}

failed=()
running=0
for name in "${targets[@]}"; do
  run_one "$name" && echo ok >"$build/runs/$name.status" || echo failed >"$build/runs/$name.status" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-22s %-8s %12s %8s %8s\n' target result executions cov features
for name in "${targets[@]}"; do
  log="$build/runs/$name/log"
  status=$(cat "$build/runs/$name.status" 2>/dev/null || echo failed)
  # A log without these lines (a target that stopped before reporting them) gives "?", and the
  # summary goes on to show the failure.
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" 2>/dev/null | awk '{print $2}' |
    tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" 2>/dev/null | tail -1 | awk '{print $2}' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" 2>/dev/null | tail -1 | awk '{print $2}' || true)
  printf '%-22s %-8s %12s %8s %8s\n' "$name" "$status" "${execs:-?}" "${cov:-?}" "${ft:-?}"
  if [ "$status" != ok ]; then
    failed+=("$name")
    echo "---- $log (last lines)"
    tail -40 "$log" || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
