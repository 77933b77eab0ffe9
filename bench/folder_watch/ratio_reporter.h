#pragma once
// A console reporter that also keeps each benchmark's best real time per iteration over its
// repetitions, so that a program can print the ratio of two benchmarks measured in the same
// run. The best time is the least disturbed by other work on the machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace fwbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      if (!seconds.count(name) || t < seconds[name]) seconds[name] = t;
      const std::string full = run.benchmark_name();
      if (!by_run.count(full) || t < by_run[full]) by_run[full] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<label>: <time of measured / time of floor>" when both ran.
  void print_time_ratio(const char* label, const std::string& measured, const std::string& floor) {
    if (!seconds.count(measured) || !seconds.count(floor)) return;
    std::printf("%s: %.3f\n", label, seconds[measured] / seconds[floor]);
  }
  std::map<std::string, double> seconds;
  // The same by the run's whole name, arguments included ("BM_Set/1024/repeats:3").
  std::map<std::string, double> by_run;
};

}  // namespace fwbench
