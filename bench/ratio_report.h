#pragma once

// Runs the registered benchmarks and then prints, for each named comparison, how many times
// the time of one benchmark is the sum of others (the floor), all measured in this one run.
// Benchmarks that a filter left out are skipped in the comparisons.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelto::bench {

struct Ratio {
  std::string label;
  std::string ours;
  std::vector<std::pair<std::string, double>> floor;  // benchmark name and how often it counts
  bool realTime = false;                              // wall time instead of CPU time
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      Sum& sum = _sums[run.benchmark_name()];
      sum.cpu += run.cpu_accumulated_time / static_cast<double>(run.iterations);
      sum.real += run.real_accumulated_time / static_cast<double>(run.iterations);
      ++sum.count;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration, averaged over repetitions; negative when the benchmark did not run.
  double seconds(const std::string& name, bool realTime) const {
    const auto it = _sums.find(name);
    if (it == _sums.end() || it->second.count == 0) return -1;
    return (realTime ? it->second.real : it->second.cpu) / it->second.count;
  }

  void printRatios(const std::vector<Ratio>& ratios) const {
    std::printf("\n%-44s %12s %12s %8s\n", "comparison (one run)", "ours us", "floor us", "ratio");
    for (const Ratio& ratio : ratios) {
      const double ours = seconds(ratio.ours, ratio.realTime);
      double floor = 0;
      bool complete = ours >= 0;
      for (const auto& [name, times] : ratio.floor) {
        const double part = seconds(name, ratio.realTime);
        complete = complete && part >= 0;
        floor += part * times;
      }
      if (!complete || floor <= 0) continue;
      std::printf("%-44s %12.2f %12.2f %7.2fx\n", ratio.label.c_str(), ours * 1e6, floor * 1e6, ours / floor);
    }
  }

 private:
  struct Sum {
    double cpu = 0;
    double real = 0;
    int count = 0;
  };
  std::map<std::string, Sum> _sums;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(ratios);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelto::bench
