// Runs the registered benchmarks and then prints, for each named pair, the speed of one benchmark
// relative to another measured in the same run (reference time / measured time: above 1 is
// faster than the reference).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kbench {

struct Ratio {
  std::string label;      // what the ratio says, e.g. "full scan / sequential read"
  std::string measured;   // benchmark name (as reported) of the module's side
  std::string reference;  // benchmark name of the reference
  double goal;            // the ratio the module should reach (0: informational)
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration)
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds are in each benchmark's own time unit; pairs must use the same unit.
  bool Find(const std::string &name, double *time) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end()) return false;
    *time = it->second;
    return true;
  }

 private:
  std::map<std::string, double> seconds_;
};

inline int RunWithRatios(int argc, char **argv, const std::vector<Ratio> &ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n%-58s %10s %8s\n", "ratio (reference time / measured time)", "measured", "goal");
  for (const Ratio &r : ratios) {
    double measured, reference;
    if (!reporter.Find(r.measured, &measured) || !reporter.Find(r.reference, &reference)) {
      printf("%-58s %10s\n", r.label.c_str(), "not run");
      continue;
    }
    double ratio = reference / measured;
    const char *verdict = r.goal <= 0 ? "" : (ratio >= r.goal ? "  met" : "  NOT met");
    if (r.goal > 0)
      printf("%-58s %10.3f %8.2f%s\n", r.label.c_str(), ratio, r.goal, verdict);
    else
      printf("%-58s %10.3f %8s\n", r.label.c_str(), ratio, "-");
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace kbench
