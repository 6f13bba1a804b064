// Paired timing for a shared machine: each benchmark iteration runs a routine and its reference
// back to back, alternating which goes first, and the ratio is taken from the medians of the two
// sides' times, so that load from other programs falls on both sides alike. After the run one line
// per pair gives the ratio reference time / routine time (above 1: the routine is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kbench {

struct Pair {
  std::string label;              // what the ratio compares
  std::function<void()> routine;  // one call of the module's routine
  std::function<void()> reference;
  double goal;  // the ratio the routine should reach (0: informational)
  std::vector<double> routineSeconds, referenceSeconds;
};

inline std::vector<Pair> &Pairs() {
  static std::vector<Pair> pairs;
  return pairs;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

inline void RunPair(benchmark::State &state, size_t index) {
  using Clock = std::chrono::steady_clock;
  Pair &p = Pairs()[index];
  bool routineFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool routine = (side == 0) == routineFirst;
      const auto start = Clock::now();
      (routine ? p.routine : p.reference)();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      (routine ? p.routineSeconds : p.referenceSeconds).push_back(seconds);
    }
    routineFirst = !routineFirst;
  }
  const double routine = Median(p.routineSeconds), reference = Median(p.referenceSeconds);
  state.counters["routine_ms"] = routine * 1e3;
  state.counters["reference_ms"] = reference * 1e3;
  state.counters["ratio"] = routine > 0 ? reference / routine : 0;
}

// Registers every pair, runs them, then prints the ratio table.
inline int RunPairs(int argc, char **argv, double minSeconds) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (size_t i = 0; i < Pairs().size(); ++i)
    benchmark::RegisterBenchmark(Pairs()[i].label.c_str(), RunPair, i)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(minSeconds);
  benchmark::RunSpecifiedBenchmarks();
  printf("\n%-64s %9s %9s %8s %6s\n", "ratio (reference time / routine time, medians)", "routine",
         "reference", "ratio", "goal");
  for (const Pair &p : Pairs()) {
    if (p.routineSeconds.empty()) continue;
    const double routine = Median(p.routineSeconds), reference = Median(p.referenceSeconds);
    const double ratio = reference / routine;
    printf("%-64s %6.2f ms %6.2f ms %8.3f", p.label.c_str(), routine * 1e3, reference * 1e3, ratio);
    if (p.goal > 0)
      printf(" %6.2f %s\n", p.goal, ratio >= p.goal ? "met" : "NOT met");
    else
      printf(" %6s\n", "-");
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace kbench
