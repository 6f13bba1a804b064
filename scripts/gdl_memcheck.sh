#!/usr/bin/env bash
# Runs examples in GDL with the module under valgrind's memory checker and fails when an error or
# a lost block has a frame in the module. GDL reports many faults of its own (tests/gdl/gdl_own.supp
# suppresses the common ones); those without a module frame are counted, not failed. Slow: a
# minute or more per example.
#
# Usage: gdl_memcheck.sh DLM_FOLDER NAME...   (examples/NAME.pro; the sound example needs a sound
#        server in PULSE_SERVER, the scanner example SANE_CONFIG_DIR=examples/sane)
# Exit status: 0 nothing from the module, 1 something from the module, 77 no gdl or no valgrind.
set -uo pipefail
dlm=$(cd "${1:?usage: gdl_memcheck.sh DLM_FOLDER NAME...}" && pwd)
shift
root=$(cd "$(dirname "$0")/.." && pwd)
gdl=${KALDERS_GDL:-gdl}
for tool in "$gdl" valgrind; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

status=0
cd "$root/examples"
for name in "$@"; do
  GDL_DLM_PATH=$dlm timeout 1800 valgrind --tool=memcheck --num-callers=40 --leak-check=full \
    --suppressions="$root/tests/gdl/gdl_own.supp" --log-file="$logs/$name.log" \
    "$gdl" -quiet -e "@$name" >/dev/null 2>&1 </dev/null
  # One record per blank-line-separated block of the log; a record is the module's when a frame
  # names the module's library.
  read -r own module < <(awk -v RS='==[0-9]+== \n' '
    /Invalid|uninitialised|Mismatched|Conditional|overlap|lost in loss record/ {
      if (index($0, "idl_kalders")) module++; else own++
    }
    END { print own + 0, module + 0 }' "$logs/$name.log")
  if ((module > 0)); then
    echo "FAILED: $name: $module records from the module ($own from GDL itself):"
    awk -v RS='==[0-9]+== \n' 'index($0, "idl_kalders")' "$logs/$name.log"
    status=1
  else
    echo "ok: $name: nothing from the module ($own records from GDL itself)"
  fi
done
exit $status
