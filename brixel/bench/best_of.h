// best_of.h: best-of-rounds timing for the benchmarks that compare our code with a baseline.
//
// On a shared machine one timing of each side says little: other work slows whichever side runs at
// the moment. RunBestOf therefore runs every benchmark in several rounds (repetitions) in a random
// interleaved order, so both sides of a comparison take turns, and keeps the lowest CPU time per
// iteration of each, which is the run least disturbed. The caller prints its ratios from those.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Registers the "min" statistic that RunBestOf reads; every compared benchmark takes it (->Apply).
inline void WithMinimum(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
  });
}

// Lowest CPU time per iteration (nanoseconds) of each benchmark, keyed "name/argument".
using BestTimes = std::map<std::string, double>;

// The console output as usual, and the minimum of each benchmark noted on the way.
struct BestOfReporter : benchmark::ConsoleReporter {
  BestTimes* best = nullptr;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" && !run.error_occurred) {
        const double factor = benchmark::GetTimeUnitMultiplier(run.time_unit);  // per second
        (*best)[run.run_name.function_name + "/" + run.run_name.args] =
            run.GetAdjustedCPUTime() / factor * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the benchmarks the command line selects. Unless the command line says otherwise: 10 rounds of
// 0.1 s each, interleaved at random, and only the statistics shown.
inline BestTimes RunBestOf(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const auto given = [&](const char* flag) {
    return std::any_of(args.begin() + 1, args.end(),
                       [&](const char* arg) { return std::strncmp(arg, flag, std::strlen(flag)) == 0; });
  };
  static char repetitions[] = "--benchmark_repetitions=10";
  static char minTime[] = "--benchmark_min_time=0.1";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_min_time")) args.push_back(minTime);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving);
  if (!given("--benchmark_display_aggregates_only")) args.push_back(aggregatesOnly);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());

  BestTimes best;
  BestOfReporter reporter;
  reporter.best = &best;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return best;
}

}  // namespace bench
