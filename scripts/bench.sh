#!/usr/bin/env bash
# Runs every benchmark (module and its reference side by side), built in its own folder
# (build/bench) so that the test builds keep their configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKALDERS_TESTS=OFF -DKALDERS_BENCH=ON
for b in build/bench/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@"
done
