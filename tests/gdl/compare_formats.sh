#!/usr/bin/env bash
# compare_formats.sh KALDERS: runs formats.pro in GDL and in the embedded host's program KALDERS
# and fails when their outputs differ. Exit 77 (skipped) without a
# suitable gdl (scripts/gdl_suitable.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kalders=$1
gdl=${KALDERS_GDL:-gdl}
bash "$here/../../scripts/gdl_suitable.sh" || exit $?
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/formats.pro" "$work/"
cd "$work"
"$gdl" -quiet -e "@formats" >gdl.out 2>&1 </dev/null
"$kalders" formats.pro >kalders.out 2>&1 </dev/null
if ! diff -u gdl.out kalders.out; then
  echo "compare_formats: the embedded host's output differs from GDL's (above)" >&2
  exit 1
fi
echo "formats: $(wc -l <gdl.out) lines alike in GDL and the embedded host"
