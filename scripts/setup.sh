#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and run.
# Safe to run again: apt is only asked when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev gzip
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

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
