#!/usr/bin/env bash
# Formats every tracked C and C++ file with the repository's .clang-format, in place.
#   bash scripts/format.sh           format the files
#   bash scripts/format.sh --check   change nothing; list unformatted files and fail when any is
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
((${#files[@]})) || exit 0
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
