#pragma once
// A console reporter that keeps the median real time per iteration of each benchmark
// (repetitions damp the noise of a shared machine), so that main can report ratios and rates.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quor::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace quor::bench
