#!/usr/bin/env bash
# Runs every example (examples/*.pro except the tour, which only calls them, and the two-session
# socket programs, which the script tests run as separate processes) in GDL with the
# module loaded, and compares each output with the expected one: examples/NAME.gdl.out where GDL
# itself behaves differently from IDL (see the README's notes on GDL), else examples/NAME.out.
# Lines that GDL prints on its own are left out before comparing: its loading and compiling
# notices, and its note on temporaries after a call, with the value descriptions it lists after
# that note.
#
# Usage: gdl_examples.sh DLM_FOLDER   (the folder holding idl_kalders.so and idl_kalders.dlm)
# Exit status: 0 all match, 1 a difference, 77 skipped (no gdl; the reason is printed).
set -uo pipefail
dlm=$(cd "${1:?usage: gdl_examples.sh DLM_FOLDER}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v gdl >/dev/null 2>&1; then
  echo "skipped: gdl is not installed (bash ../shared/gdl/install.sh installs it where available)"
  exit 77
fi

# GDL's own lines: "Loaded DLM: NAME", "% Compiled module: NAME.", and "% Temporary variables are
# still checked out - cleaning up..." followed by one description per temporary, such as
# "<BYTE     Array[5]>" or "<STRING   ('text')>".
filter_noise() {
  awk '
    /^Loaded DLM: /                                  { next }
    /^% Compiled module: /                           { next }
    /^% Temporary variables are still checked out/   { listing = 1; next }
    listing && /^<[A-Z0-9_]+ +(Array\[[0-9,]+\]|\(.*\))>$/ { next }
                                                     { listing = 0; print }
  '
}

status=0
cd "$root/examples"
for pro in *.pro; do
  name=${pro%.pro}
  case $name in tour | socket_server | socket_client) continue ;; esac
  expected=$name.out
  [ -f "$name.gdl.out" ] && expected=$name.gdl.out
  actual=$(GDL_DLM_PATH=$dlm timeout 300 gdl -quiet -e "@$name" 2>&1 < /dev/null | filter_noise)
  if diff -u "$expected" <(printf '%s\n' "$actual") > "/tmp/gdl_example_$$.diff"; then
    echo "ok: $name (against $expected)"
  else
    echo "FAILED: $name differs from $expected in GDL:"
    cat "/tmp/gdl_example_$$.diff"
    status=1
  fi
  rm -f "/tmp/gdl_example_$$.diff"
done
exit $status
