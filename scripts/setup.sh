#!/usr/bin/env bash
# setup.sh [PACKAGE...]: installs every Debian package the project needs to build, test, benchmark
# and run, and the packages named (a script that alone needs more names them here).
# Safe to run again: apt is only asked when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev gzip pigz
  libffi-dev
  libmeshoptimizer-dev
  libreadline-dev
  libv4l-dev libjpeg-dev
  procps
  libpulse-dev pulseaudio pulseaudio-utils
  libzip-dev zip unzip python3
  clang-format
  libsane-dev libsane1
  clang libclang-rt-14-dev
  valgrind
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} Debian packages are installed"
  exit 0
fi
# The package manager's own output goes to a log; only its outcome is printed.
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
log=$root/build/setup.log
echo "setup: installing ${missing[*]} (apt-get's output: $log)"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo_cmd[@]}" apt-get update -qq &&
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "setup: apt-get failed; the end of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
echo "setup: installed ${#missing[@]} packages"
