#!/usr/bin/env bash
# Runs every example (examples/*.pro except the tour, which only calls them, and the two-session
# socket programs, which the script tests run as separate processes) in GDL with the
# module loaded, and compares each output with the expected one: examples/NAME.gdl.out where GDL
# itself behaves differently from IDL (see the README's notes on GDL), else examples/NAME.out.
# Lines that GDL prints on its own are left out before comparing: its loading and compiling
# notices. GDL's note on temporaries after a call ("% Temporary variables are still checked out")
# means a routine left an output in a form GDL objects to: the example then fails.
#
# Usage: gdl_examples.sh DLM_FOLDER [SCRIPT_FOLDER]
#   DLM_FOLDER holds idl_kalders.so and idl_kalders.dlm; SCRIPT_FOLDER (default examples) holds the
#   NAME.pro scripts with their expected NAME.out (or NAME.gdl.out).
# Exit status: 0 all match, 1 a difference, 77 skipped (no gdl; the reason is printed).
set -uo pipefail
dlm=$(cd "${1:?usage: gdl_examples.sh DLM_FOLDER}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
scripts=$(cd "${2:-$root/examples}" && pwd)

gdl=${KALDERS_GDL:-gdl}
bash "$root/scripts/gdl_suitable.sh" "$dlm" || exit $?

# GDL's own lines: "Loaded DLM: NAME" and "% Compiled module: NAME.".
filter_noise() {
  grep -v -E '^(Loaded DLM: |% Compiled module: )'
}

status=0
actual=$(mktemp)
trap 'rm -f "$actual" "$actual.diff"' EXIT
cd "$scripts"
for pro in *.pro; do
  name=${pro%.pro}
  case $name in tour | socket_server | socket_client) continue ;; esac
  expected=$name.out
  [ -f "$name.gdl.out" ] && expected=$name.gdl.out
  # Kept in a file, so that trailing empty lines count too.
  GDL_DLM_PATH=$dlm timeout 300 "$gdl" -quiet -e "@$name" 2>&1 < /dev/null | filter_noise > "$actual"
  if grep -q '^% Temporary variables are still checked out' "$actual"; then
    echo "FAILED: $name leaves temporaries GDL reports:"
    grep -A3 '^% Temporary variables are still checked out' "$actual"
    status=1
  elif diff -u "$expected" "$actual" > "$actual.diff"; then
    echo "ok: $name (against $expected)"
  else
    echo "FAILED: $name differs from $expected in GDL:"
    cat "$actual.diff"
    status=1
  fi
done
exit $status
