#!/usr/bin/env bash
# The test command: installs what is missing, fails on C/C++ files that do not follow
# .clang-format, then builds and runs the whole suite twice, in the normal build (its test
# programs once more under valgrind's memory checker) and in the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and runs every fuzz target briefly. The suite includes the
# examples run in GDL when gdl is installed (skipped otherwise). The benchmarks are built and run
# by scripts/bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

# Each stage's heading, with the time the stages before it took, so that a slow stage shows.
started=$SECONDS
stage() { echo "== $1 (at $((SECONDS - started)) s)"; }

stage "formatting (clang-format with .clang-format; bash scripts/format.sh fixes it)"
bash scripts/format.sh --check

jobs=$(nproc)
# Every build folder is configured with each option it depends on, so that an earlier configure of
# the same folder (another script's, or a user's) cannot change what runs here.
options=(-DKALDERS_TESTS=ON -DKALDERS_BENCH=OFF)
# The sanitizer builds optimise lightly and keep line tables only: they compile in about half the
# time of -O2 -g, and reports still name files and lines.
sanitizer_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1")
stage "normal build"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release "${options[@]}" -DKALDERS_SANITIZE=OFF \
  -DKALDERS_FUZZ=OFF -DKALDERS_TSAN=OFF
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300 --no-tests=error

# Two different definitions of one name in the module stop this link-time-optimised build of it.
stage "one-definition check (GCC link-time optimisation, module only)"
bash scripts/build.sh build/odr -DCMAKE_BUILD_TYPE=Release -DKALDERS_ODR_CHECK=ON -DKALDERS_TESTS=OFF \
  -DKALDERS_BENCH=OFF -DKALDERS_SANITIZE=OFF -DKALDERS_FUZZ=OFF -DKALDERS_TSAN=OFF

stage "memory checker (valgrind, release build)"
bash scripts/memcheck.sh build/release

# The sanitizer build is clang's, with the fuzz targets' coverage instrumentation: the same build
# runs the suite and, at the end, every fuzz target.
stage "sanitizer build (clang: address, undefined; with the fuzz targets)"
bash scripts/build.sh build/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitizer_flags[@]}" "${options[@]}" -DKALDERS_FUZZ=ON -DKALDERS_TSAN=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 --no-tests=error

# The mesh thinning shares its passes with the module's helper threads, and GZIP compresses large
# inputs on them: the pool's tests and theirs once more under ThreadSanitizer, with several threads.
stage "thread sanitizer build (worker pool, mesh and pack tests)"
cmake -S "$root" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitizer_flags[@]}" -DKALDERS_TSAN=ON \
  "${options[@]}" -DKALDERS_SANITIZE=OFF -DKALDERS_FUZZ=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target idl_kalders worker_pool_tests mesh_core_tests mesh_thin_tests \
  pack_tests
for program in frame/worker_pool_tests mesh/mesh_core_tests mesh/mesh_thin_tests pack/pack_tests; do
  KALDERS_THREADS=3 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$root/tests/tsan.supp" \
    "build/tsan/tests/$program" --gtest_brief=1
done

# Every fuzz target for a short run from its seeds, with a fixed random seed so that the run
# repeats itself (scripts/fuzz.sh without it runs them longer and differently each time).
stage "fuzz targets (10 s each)"
KALDERS_FUZZ_SEED=1 KALDERS_FUZZ_BUILD=build/asan bash scripts/fuzz.sh all 10
stage "done"
