#!/usr/bin/env bash
# The main job: installs what is missing, builds the module and the embedded host's program, and
# runs the tour of every family (examples/tour.pro) through it. Arguments, when given, go to the
# program instead: a script of your own, --list, --prompt, -e STATEMENTS.
#
# The sound family needs a sound server. When none answers (a fresh machine, a container), a
# private, silent one is started for the run (scripts/sound_server.sh, in the build folder) and
# stopped afterwards; a desktop's own server is used as it is.
set -euo pipefail
# A script named on the command line is the caller's, so it is run from the caller's folder.
caller=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# Same folder and settings as the test command; only the program (and the module it loads) is built.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALDERS_TESTS=ON -DKALDERS_BENCH=OFF \
  -DKALDERS_SANITIZE=OFF -DKALDERS_TSAN=OFF -DKALDERS_FUZZ=OFF >/dev/null
cmake --build build/release --target kalders -j "$(nproc)"
# The scanner example scans SANE's test device, configured privately in examples/sane.
export SANE_CONFIG_DIR="$root/examples/sane"

server_dir="$root/build/release/run_sound_server"
# Asking must not start a server of the user's by itself: the probe's client has autospawn off.
probe=$(mktemp)
echo "autospawn = no" >"$probe"
if ! PULSE_CLIENTCONFIG="$probe" PULSE_COOKIE="$probe.cookie" pactl info >/dev/null 2>&1; then
  if address=$(bash scripts/sound_server.sh start "$server_dir"); then
    export PULSE_SERVER="$address" PULSE_COOKIE="$server_dir/cookie"
    trap 'bash scripts/sound_server.sh stop "$server_dir"' EXIT
  fi
fi
rm -f "$probe" "$probe.cookie"
status=0
if (($#)); then
  (cd "$caller" && "$root/build/release/host/kalders" "$@") || status=$?
else
  build/release/host/kalders examples/tour.pro || status=$?
fi
exit "$status"
