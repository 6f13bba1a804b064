#!/usr/bin/env bash
# memcheck.sh [BUILD_DIR [PROGRAM...]]: runs every GoogleTest program of a built tree (default
# build/release; only the named programs when some are given) under valgrind's memcheck: no
# invalid read or write, no use of uninitialised values (also in bytes handed to system calls:
# sockets, files), no definitely or indirectly lost block (the module's exit handlers run at each
# test's end, so their leaks count too). Fails when any program reports an error or a failed test.
#
# The programs, their launchers (the shared sound server's address), environments and working
# folders come from CTest's own list. Each program runs once with all its tests, up to nproc
# programs at a time, the longest first; forked children are checked too (a log per process);
# programs they start are not. The private sound server the test fixture starts is started here
# the same way and stopped at the end. Suppressions (tests/memcheck.supp) cover system libraries
# only. Logs: BUILD_DIR/memcheck/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
shift $(($# > 0 ? 1 : 0))
only=" $* "
out=$build/memcheck
jobs=${MEMCHECK_JOBS:-$(nproc)}

command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed (scripts/setup.sh)" >&2; exit 2; }

# Tests left out under valgrind, each with its reason (gtest filter patterns per program).
declare -A excluded=(
  # These follow the sound server in real time: under valgrind the capture cannot keep up with
  # what is played (samples are dropped, so neither the chirp nor the lapped reader's numbered
  # frames come back whole), and the capture stalled by a frozen server has its stretch complete
  # before the freeze, so the timed give-up is never reached.
  [sound_tests]="SoundCapture.PlayedChirpComesBackSampleForSample:SoundCapture.ServerStalledOrKilled:SoundCapture.LappedReaderToldThenResumesAtTheOldestFrameKept"
  # Makes a flush fail by unmapping a page under a mapped view, so msync is handed memory that is
  # not mapped: exactly what valgrind reports (the normal and sanitizer runs take it).
  [sharr_tests]="Sharr.AFailedFlushIsMinusTwo"
  # Writes and reads back an archive of more than 65535 entries: alone about a sixth of the
  # stage's processor time under valgrind (the normal and sanitizer runs still take it).
  [zip_tests]="Zip.Zip64ArchiveOfMoreThan65535EntriesListsAndExtractsAll"
  # Asks EXTPROC_DEREF for vectors of 1 and 16 GiB that the checked copy must refuse: valgrind's
  # bookkeeping of memory that large makes this one test take over three minutes.
  [hostile_tests]="HostileExtproc.QueryAndDeref"
  # The heaviest of the rest, left out so that the whole test command stays within its time: rows
  # of megabytes copied through every copy kernel (plain buffers, which the sanitizer run checks
  # byte for byte), about 15-19 s under valgrind...
  [slab_core_tests]="SlabCore.LongRowsThroughEveryKernel"
  # ...and the socket load tests, mostly forked clients and waiting (about 25 s together); the
  # other socket tests take the same receive and send paths under valgrind.
  [sock_tests]="SockLoad.PeerKilledMidVariableGivesMinusOne:SockLoad.ManyClientProcessesSendingAtOnceAreServedIntact"
  # Expands a gzip stream of more than 4 GiB four times (seconds natively, far longer under
  # valgrind); the other gzip tests take the same reader on small streams.
  [pack_tests]="GzipTest.MoreThanFourGibibytes"
  # The first thins an 80,000-vertex mesh three times (about 20 s under valgrind), the second
  # meshes of 23,000 to 29,000 vertices eight times; the other thinning tests take the same code
  # on small meshes, and the sanitizer runs take it too. The third caps the address space, which
  # valgrind keeps to itself: the cap does not act on the program's mappings there as it does
  # natively (the normal run takes it).
  [mesh_core_tests]="ThinningPasses.LargePassesGiveOneMeshWithAnyThreadCount:ThinningPasses.LargeThinningsGiveTheRecordedResult:WorkingMemory.KeptBlocksGiveWayWhenNoNewMemoryCanBeHad"
)

# Under valgrind a test runs some tens of times slower: the socket tests' hang guard waits longer.
export KALDERS_WATCHDOG_SECONDS=600

# The last run's processor time per program, if any: the longest programs start first, so that
# none of them is left running alone at the end.
declare -A last_cpu=()
for result in "$out"/*.result; do
  [ -f "$result" ] || continue
  name=$(basename "$result" .result)
  last_cpu[$name]=$(awk '{ print $7 + 0 }' "$result")
done
rm -rf "$out"
mkdir -p "$out"

# CTest's list, turned into one line per program: name, working folder, then the command that
# runs it (launcher and program) with the test's environment in front, fields separated by tabs.
ctest --test-dir "$build" --show-only=json-v1 >"$out/ctest_list"
python3 - "$out/ctest_list" >"$out/programs.tsv" <<'PY'
import json, os, sys

tests = json.load(open(sys.argv[1]))["tests"]
programs = {}
for t in tests:
    command = t.get("command") or []
    at = next((i for i, a in enumerate(command) if a.startswith("--gtest_filter=")), None)
    if at is None or at == 0:
        continue  # not a GoogleTest case (the sound server steps, the GDL examples)
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    program = command[at - 1]
    if program in programs:
        continue
    env = [e for e in props.get("ENVIRONMENT", [])]
    programs[program] = (os.path.basename(program), props.get("WORKING_DIRECTORY", os.getcwd()),
                         ["env"] + env + command[:at - 1] + [program])
# The sound server steps of the fixture: started before and stopped after the programs.
for t in tests:
    if t["name"] in ("sound_server_start", "sound_server_stop"):
        print("\t".join([t["name"], "-"] + t["command"]))
for name, folder, command in sorted(programs.values()):
    print("\t".join([name, folder] + command))
PY

start_server=() stop_server=()
while IFS=$'\t' read -r -a fields; do
  case "${fields[0]}" in
  sound_server_start) start_server=("${fields[@]:2}") ;;
  sound_server_stop) stop_server=("${fields[@]:2}") ;;
  esac
done <"$out/programs.tsv"
if ((${#start_server[@]})); then
  "${start_server[@]}" >/dev/null
  trap '"${stop_server[@]}" >/dev/null 2>&1 || true' EXIT
fi

valgrind_options=(
  --tool=memcheck --error-exitcode=99 --track-origins=no
  --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
  --suppressions="$root/tests/memcheck.supp" --num-callers=30 --trace-children=no
)

# run_program NAME FOLDER COMMAND...: one program under valgrind; writes NAME.result.
run_program() {
  local name=$1 folder=$2
  shift 2
  local filter="${excluded[$name]:-}"
  local begin=$EPOCHREALTIME status=0
  # The launcher words (env and its assignments) stay in front; valgrind goes before the program.
  local -a command=("$@")
  local last=$((${#command[@]} - 1))
  # The processor time of the program and its children, through bash's time keyword.
  local TIMEFORMAT='%U %S'
  { time (cd "$folder" && "${command[@]:0:last}" valgrind "${valgrind_options[@]}" \
    --log-file="$out/$name.%p.log" "${command[last]}" --gtest_output="json:$out/$name.json" \
    ${filter:+"--gtest_filter=-$filter"} >"$out/$name.out" 2>&1) 2>"$out/$name.time"; } || status=$?
  local seconds cpu
  seconds=$(awk -v a="$begin" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  cpu=$(awk '{ printf "%.1f", $1 + $2 }' "$out/$name.time")
  local errors=0 definite=0 indirect=0 log
  for log in "$out/$name".*.log; do
    local e d i
    e=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d , | tail -1)
    d=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d , | tail -1)
    i=$(sed -n 's/.*indirectly lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d , | tail -1)
    errors=$((errors + ${e:-0}))
    definite=$((definite + ${d:-0}))
    indirect=$((indirect + ${i:-0}))
  done
  local tests
  tests=$(sed -n 's/.*\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$out/$name.out" | tail -1)
  printf '%s %s %s %s %s %s %s\n' "$status" "$errors" "$definite" "$indirect" "${tests:-0}" \
    "$seconds" "$cpu" >"$out/$name.result"
}

names=()
running=0
while IFS=$'\t' read -r -a fields; do
  names+=("${fields[0]}")
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_program "${fields[@]}" &
  running=$((running + 1))
done < <(while IFS=$'\t' read -r name rest; do
  case "$name" in sound_server_*) continue ;; esac
  [ "$only" = "  " ] || [[ "$only" == *" $name "* ]] || continue
  printf '%s\t%s\t%s\n' "${last_cpu[$name]:-0}" "$name" "$rest"
done <"$out/programs.tsv" | sort -t $'\t' -k1,1gr | cut -f2-)
wait || true

failed=0
total_errors=0
if ((${#names[@]} == 0)); then
  echo "memcheck: no test program found in $build (configured without -DKALDERS_TESTS=ON?)" >&2
  exit 1
fi
mapfile -t names < <(printf '%s\n' "${names[@]}" | sort)
echo "program                    tests  errors  definitely lost  indirectly lost   seconds  cpu s  status"
for name in "${names[@]}"; do
  if [ ! -f "$out/$name.result" ]; then
    echo "$name: FAILED (no result: the program did not run; see $out/$name.out)"
    failed=1
    continue
  fi
  read -r status errors definite indirect tests seconds cpu <"$out/$name.result"
  verdict=ok
  if ((status != 0 || errors != 0)); then
    verdict="FAILED (exit $status; see $out/$name.out and $name.*.log)"
    failed=1
  elif ((tests == 0)); then
    verdict="FAILED (ran no test; see $out/$name.out)"
    failed=1
  fi
  total_errors=$((total_errors + errors))
  printf '%-26s %5s  %6s  %15s  %15s  %8s  %5s  %s\n' "$name" "$tests" "$errors" "$definite" \
    "$indirect" "$seconds" "$cpu" "$verdict"
done
# The slowest tests, for choosing what to leave out when the stage grows.
python3 - "$out" <<'PY'
import glob, json, os, sys
times = []
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    try:
        report = json.load(open(path))
    except ValueError:
        continue
    program = os.path.basename(path)[:-5]
    for suite in report.get("testsuites", []):
        for test in suite.get("testsuite", []):
            times.append((float(test.get("time", "0s").rstrip("s")), program, suite["name"] + "." + test["name"]))
times.sort(reverse=True)
print("slowest tests: " + ", ".join("%s %s %.0fs" % (p, t, s) for s, p, t in times[:5]))
PY
echo "memcheck: ${#names[@]} programs, $total_errors errors, $(date -u -d @"$SECONDS" +%M:%S) wall"
exit "$failed"
