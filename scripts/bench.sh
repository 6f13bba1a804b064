#!/usr/bin/env bash
# bench.sh [PROGRAM] [OPTION...]: builds the benchmarks in their own folder (build/bench, so that
# the test builds keep their configuration) and runs them: each program times the module against
# its reference in paired rounds and prints its figures (the median of the rounds' ratios with the
# lower and upper quartile).
#
#   PROGRAM  runs only that benchmark program, named with or without its "bench_" prefix, e.g.
#            `scripts/bench.sh sock` or `scripts/bench.sh bench_twain_sane`
#   OPTION   passed to every program run, e.g. --benchmark_filter=Transfer
#
# The script runs to its end whatever a program does: a program that fails, prints no figure, or
# is still running after KALDERS_BENCH_TIMEOUT seconds (default 1800; then it is stopped) is a row
# of its own in the summary. The summary table at the end gives every figure with its
# spread, its goal and whether the goal is met, and for each program the machine's state while it
# ran (from /proc/stat and /proc/loadavg): the steal share of CPU time, the busy share of all CPUs
# (the benchmark's own work included) and the mean 1-minute load. A goal NOT met while the machine
# was busy (steal of 5 % or more, or a load above the number of CPUs) is marked "busy", so that it
# is told apart from a slow module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

only=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  only=${1#bench_}
  shift
fi

bash scripts/setup.sh
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKALDERS_TESTS=OFF -DKALDERS_BENCH=ON

programs=()
for b in build/bench/bench/*/bench_*; do
  [ -x "$b" ] || continue
  if [ -z "$only" ] || [ "$(basename "$b")" = "bench_$only" ]; then programs+=("$b"); fi
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench.sh: no benchmark program named bench_$only; there are:" >&2
  for b in build/bench/bench/*/bench_*; do [ -x "$b" ] && echo "  $(basename "$b")" >&2; done
  exit 2
fi

work=$(mktemp -d /tmp/kalders_bench.XXXXXX)
sampler=""
finish() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

# The aggregate CPU line of /proc/stat: "total steal busy" in clock ticks.
cpu_ticks() {
  awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9, t - $5 - $6; exit }' \
    /proc/stat
}
# The 1-minute load every two seconds, with the time it was read.
(while :; do
  echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)"
  sleep 2
done) >"$work/load" &
sampler=$!

cores=$(nproc)
first_ticks=$(cpu_ticks)
run_start=$(date +%s)
: >"$work/rows"
for b in "${programs[@]}"; do
  name=$(basename "$b")
  echo "== $b"
  before=$(cpu_ticks)
  start=$(date +%s)
  set +e
  timeout -k 30 "${KALDERS_BENCH_TIMEOUT:-1800}" "$b" "$@" 2>&1 | tee "$work/out"
  status=${PIPESTATUS[0]}
  set -e
  end=$(date +%s)
  after=$(cpu_ticks)
  # Machine state while the program ran: steal %, busy %, mean load.
  read -r steal busy < <(echo "$before $after" |
    awk '{ t = $4 - $1; if (t <= 0) t = 1; printf "%.1f %.0f\n", 100 * ($5 - $2) / t, 100 * ($6 - $3) / t }')
  load=$(awk -v s="$start" -v e="$end" '$1 >= s && $1 <= e { n++; sum += $2 }
    END { if (n) printf "%.1f", sum / n }' "$work/load")
  [ -n "$load" ] || load=$(cut -d' ' -f1 /proc/loadavg)
  machine=$(printf '%s\t%s\t%s' "$steal" "$busy" "$load")
  figures=$(grep -c '^KBENCH	' "$work/out" || true)
  # Rows: program, label, median, q1, q3, goal, steal, busy, load (tab-separated).
  grep '^KBENCH	' "$work/out" | cut -f2- |
    awk -v n="$name" -v m="$machine" '{ print n "\t" $0 "\t" m }' >>"$work/rows" || true
  if [ "$status" -ne 0 ]; then
    printf '%s\t(the program failed, exit status %s)\tfailed\t-\t-\t-\t%s\n' "$name" "$status" \
      "$machine" >>"$work/rows"
  elif [ "$figures" -eq 0 ]; then
    printf '%s\t(no figure printed)\tfailed\t-\t-\t-\t%s\n' "$name" "$machine" >>"$work/rows"
  fi
done
run_end=$(date +%s)
last_ticks=$(cpu_ticks)

echo
echo "== summary: median of paired rounds [lower quartile, upper quartile]; ratios are reference"
echo "   time / module time (above 1: the module is faster); machine state while each program ran"
awk -F'\t' -v cores="$cores" '
  BEGIN {
    printf "%-16s %-70s %8s %-19s %7s %-13s %6s %5s %5s\n", "program", "figure", "median",
      "[q1, q3]", "goal", "verdict", "steal%", "busy%", "load"
  }
  {
    program = $1; label = $2; median = $3; q1 = $4; q3 = $5; goal = $6
    steal = $7; busy = $8; load = $9
    busyMachine = (steal >= 5 || load > cores)
    if (median == "failed" || median == "skipped") {
      verdict = median; spread = ""
    } else {
      spread = sprintf("[%.3f, %.3f]", q1, q3)
      if (goal == "-") verdict = "info"
      else {
        bound = substr(goal, 3) + 0
        met = substr(goal, 1, 2) == ">=" ? median + 0 >= bound : median + 0 <= bound
        verdict = met ? "met" : (busyMachine ? "NOT met busy" : "NOT met")
      }
      median = sprintf("%.3f", median)
    }
    printf "%-16s %-70s %8s %-19s %7s %-13s %6s %5s %5s\n", program, label, median, spread, goal,
      verdict, steal, busy, load
  }' "$work/rows"
echo "$first_ticks $last_ticks" | awk -v cores="$cores" -v secs="$((run_end - run_start))" '{
  t = $4 - $1; if (t <= 0) t = 1
  printf "whole run: %d s on %d CPUs, steal %.1f %%, busy %.0f %%", secs, cores,
    100 * ($5 - $2) / t, 100 * ($6 - $3) / t }'
awk -v s="$run_start" -v e="$run_end" '$1 >= s && $1 <= e { n++; sum += $2; if ($2 > max) max = $2 }
  END { if (n) printf ", load mean %.1f (highest %.1f)", sum / n, max }' "$work/load"
echo
