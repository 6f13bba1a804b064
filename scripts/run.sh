#!/usr/bin/env bash
# The main job: installs what is missing, builds the module and the embedded host's program, and
# runs the tour of every family (examples/tour.pro) through it. Arguments, when given, go to the
# program instead: a script of your own, --list, --prompt, -e STATEMENTS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# Same folder and settings as the test command; only the program (and the module it loads) is built.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target kalders -j "$(nproc)"
# The scanner example scans SANE's test device, configured privately in examples/sane.
export SANE_CONFIG_DIR="$root/examples/sane"
if (($#)); then
  exec build/release/host/kalders "$@"
fi
exec build/release/host/kalders examples/tour.pro
