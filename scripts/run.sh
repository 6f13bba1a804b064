#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the module in the embedded host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
exec build/release/host/kalders "$@"
