// Paired rounds for a shared machine. A comparison has sides (the module's routine and its
// references); each round times every side back to back, in an order that rotates from round to
// round, each side for a batch of calls long enough to time (calibrated once before the rounds).
// A ratio is taken within each round (reference time / measured time per call: above 1, the
// measured side is faster), so load from other programs that comes and goes between rounds falls
// on both sides alike; the figure is the median of the rounds' ratios, printed with its spread (the
// lower and upper quartile of the rounds' ratios).
//
// After the run each program prints a table for people and one line per figure for
// scripts/bench.sh, tab-separated:
//   KBENCH  label  median  q1  q3  goal
// with goal ">=x" or "<=x" (the figure must reach x, or stay within it), or "-" (for information);
// a figure that could not be measured has "failed" (or "skipped") in place of its median.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kbench {

/* ---- Figures and their lines --------------------------------------------------------------- */

struct Spread {
  double median = 0, q1 = 0, q3 = 0;
};

// Quartiles by linear interpolation between the sorted values (also sound for a handful).
inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t low = static_cast<size_t>(pos);
    const size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (pos - static_cast<double>(low)) * (v[high] - v[low]);
  };
  s.median = at(0.5);
  s.q1 = at(0.25);
  s.q3 = at(0.75);
  return s;
}

// A goal on a figure: at least (the default) or at most `value`; 0 means for information.
struct Goal {
  double value = 0;
  bool atMost = false;
  bool Met(double figure) const { return atMost ? figure <= value : figure >= value; }
  std::string Text() const {
    if (value <= 0) return "-";
    char text[32];
    snprintf(text, sizeof text, "%s%.3g", atMost ? "<=" : ">=", value);
    return text;
  }
};
inline Goal AtLeast(double value) { return {value, false}; }
inline Goal AtMost(double value) { return {value, true}; }

struct Figure {
  std::string label;
  Spread spread;
  Goal goal;
  const char *state = nullptr;  // null when measured, else "failed" or "skipped"
};

inline std::vector<Figure> &Figures() {
  static std::vector<Figure> figures;
  return figures;
}

inline void AddFigure(const std::string &label, const std::vector<double> &values, Goal goal) {
  Figures().push_back({label, SpreadOf(values), goal, values.empty() ? "failed" : nullptr});
}
inline void AddMissing(const std::string &label, Goal goal, const char *state) {
  Figures().push_back({label, {}, goal, state});
}

// The table for people, then the lines for the script; forgets the figures printed.
inline void PrintFigures() {
  if (Figures().empty()) return;
  printf("\n%-66s %9s %9s %9s %7s\n", "figure (median of rounds, quartiles)", "median", "q1", "q3",
         "goal");
  for (const Figure &f : Figures()) {
    if (f.state) {
      printf("%-66s %9s %9s %9s %7s\n", f.label.c_str(), f.state, "", "", f.goal.Text().c_str());
      continue;
    }
    printf("%-66s %9.3f %9.3f %9.3f %7s %s\n", f.label.c_str(), f.spread.median, f.spread.q1,
           f.spread.q3, f.goal.Text().c_str(),
           f.goal.value <= 0 ? "" : (f.goal.Met(f.spread.median) ? "met" : "NOT met"));
  }
  printf("\n");
  for (const Figure &f : Figures()) {
    if (f.state)
      printf("KBENCH\t%s\t%s\t-\t-\t%s\n", f.label.c_str(), f.state, f.goal.Text().c_str());
    else
      printf("KBENCH\t%s\t%.4f\t%.4f\t%.4f\t%s\n", f.label.c_str(), f.spread.median, f.spread.q1,
             f.spread.q3, f.goal.Text().c_str());
  }
  fflush(stdout);
  Figures().clear();
}

/* ---- Paired rounds ------------------------------------------------------------------------- */

enum class Clock {
  kWall,  // elapsed time
  kCpu,   // processor time of this process (all its threads) and of the children it waited for
};

struct Side {
  std::string name;           // short, for the benchmark's counters
  std::function<void()> run;  // one call; a failure ends the program (its exit status tells)
  std::function<void()> after = nullptr;  // if set, run after each call, untimed
};

struct Ratio {
  std::string label;  // what the figure compares, e.g. "VFW_GRAB 1080p / libv4lconvert alone"
  int measured;       // index of the side in the denominator (the module's, usually 0)
  int reference;      // index of the side in the numerator
  Goal goal;
  Clock clock = Clock::kWall;
};

struct Comparison {
  std::string name;  // the benchmark's name (what --benchmark_filter matches)
  std::vector<Side> sides;
  std::vector<Ratio> ratios;
  int rounds = 21;
  double sideSeconds = 0.02;  // each side's batch in a round lasts at least this (0: one call,
                              // no warm-up: for calls that take long enough by themselves)
  // Filled by the run: seconds per call of each side in each round.
  std::vector<std::vector<double>> wall = {}, cpu = {};
};

inline std::vector<Comparison> &Comparisons() {
  static std::vector<Comparison> comparisons;
  return comparisons;
}

inline double Seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

inline double CpuSeconds() {
  rusage children;
  getrusage(RUSAGE_CHILDREN, &children);
  auto sec = [](const timeval &v) {
    return static_cast<double>(v.tv_sec) + 1e-6 * static_cast<double>(v.tv_usec);
  };
  return Seconds(CLOCK_PROCESS_CPUTIME_ID) + sec(children.ru_utime) + sec(children.ru_stime);
}

struct Timing {
  double wall, cpu;
};
inline Timing TimeBatch(const Side &side, long calls) {
  if (!side.after) {
    const double wall = Seconds(CLOCK_MONOTONIC), cpu = CpuSeconds();
    for (long i = 0; i < calls; ++i) side.run();
    return {Seconds(CLOCK_MONOTONIC) - wall, CpuSeconds() - cpu};
  }
  Timing sum{0, 0};
  for (long i = 0; i < calls; ++i) {
    const double wall = Seconds(CLOCK_MONOTONIC), cpu = CpuSeconds();
    side.run();
    sum.wall += Seconds(CLOCK_MONOTONIC) - wall;
    sum.cpu += CpuSeconds() - cpu;
    side.after();
  }
  return sum;
}

// One benchmark iteration per round; the benchmark's own time is the first side's time per call.
inline void RunRounds(benchmark::State &state, size_t index) {
  Comparison &c = Comparisons()[index];
  const size_t n = c.sides.size();
  c.wall.assign(n, {});
  c.cpu.assign(n, {});
  // Calibration: one warm-up call of each side tells how many calls fill a batch.
  std::vector<long> calls(n, 1);
  for (size_t s = 0; s < n && c.sideSeconds > 0; ++s) {
    const double once = TimeBatch(c.sides[s], 1).wall;
    calls[s] = once >= c.sideSeconds ? 1 : static_cast<long>(std::ceil(c.sideSeconds / once));
  }
  size_t round = 0;
  for (auto _ : state) {
    std::vector<Timing> t(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t s = (k + round) % n;
      t[s] = TimeBatch(c.sides[s], calls[s]);
    }
    for (size_t s = 0; s < n; ++s) {
      c.wall[s].push_back(t[s].wall / static_cast<double>(calls[s]));
      c.cpu[s].push_back(t[s].cpu / static_cast<double>(calls[s]));
    }
    state.SetIterationTime(t[0].wall / static_cast<double>(calls[0]));
    ++round;
  }
  for (size_t s = 0; s < n; ++s)
    state.counters[c.sides[s].name + "_ms"] = SpreadOf(c.wall[s]).median * 1e3;
}

// The rounds' own ratios of one figure.
inline std::vector<double> RoundRatios(const Comparison &c, const Ratio &r) {
  const auto &times = r.clock == Clock::kCpu ? c.cpu : c.wall;
  std::vector<double> ratios;
  if (times.empty()) return ratios;
  for (size_t i = 0; i < times[0].size(); ++i)
    if (times[r.measured][i] > 0) ratios.push_back(times[r.reference][i] / times[r.measured][i]);
  return ratios;
}

// Registers every comparison (as a benchmark of `rounds` iterations), runs those the filter
// selects, then prints their figures (and any added with AddFigure). Returns the exit status.
inline int RunComparisons(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (size_t i = 0; i < Comparisons().size(); ++i)
    benchmark::RegisterBenchmark(Comparisons()[i].name.c_str(), RunRounds, i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(Comparisons()[i].rounds)
        ->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();
  for (const Comparison &c : Comparisons()) {
    if (c.wall.empty()) continue;  // not selected by the filter
    for (const Ratio &r : c.ratios) AddFigure(r.label, RoundRatios(c, r), r.goal);
  }
  PrintFigures();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kbench
