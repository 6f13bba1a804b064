#!/usr/bin/env bash
# gdl_suitable.sh [DLM_FOLDER]: exits 0 when the GDL to test with ($KALDERS_GDL, else gdl on the
# PATH) can load modules; otherwise prints "skipped: REASON" and exits 77 (CTest's skip code).
# Releases before 1.1.2 (Debian 12's gnudatalanguage is 1.0.1) cannot: they have no DLM_REGISTER.
# With DLM_FOLDER, the probe registers that folder's idl_kalders.dlm. Anything else that goes wrong
# with the module later is a failure of the caller's, not a skip.
set -uo pipefail
gdl=${KALDERS_GDL:-gdl}
why="GDL 1.1.2 or later with module support is needed; the README's notes on GDL say how to build one"
if ! command -v "$gdl" >/dev/null 2>&1; then
  echo "skipped: gdl is not installed ($why)"
  exit 77
fi
version=$("$gdl" --version 2>&1 | sed -n 's/.*Version v\{0,1\}\([0-9][0-9.]*\).*/\1/p' | head -1)
dlm=${1:+$1/idl_kalders.dlm}
probe=$(timeout 60 "$gdl" -quiet -e "DLM_REGISTER, '${dlm:-/nonexistent/probe.dlm}'" 2>&1 </dev/null)
if [[ "$probe" == *"undefined procedure: DLM_REGISTER"* ]] ||
  ! printf '%s\n1.1.2\n' "${version:-0}" | sort -V -C -r 2>/dev/null; then
  echo "skipped: the installed gdl (${version:-unknown version}) cannot load modules ($why)"
  exit 77
fi
