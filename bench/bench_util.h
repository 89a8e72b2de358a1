// Shared by the benchmark programs: a console table that also prints rate ratios after it.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zelk::bench {

// Remembers items per second by run name so ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // name_width: the column the compared run's name is padded to.
  explicit RatioReporter(int name_width = 40)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), name_width_(name_width) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  // With --benchmark_repetitions the medians are compared.
  void PrintRatio(const std::string& name, const std::string& base) const {
    auto a = Find(name);
    auto b = Find(base);
    if (a == rates_.end() || b == rates_.end() || b->second == 0) return;
    std::printf("%-*s %8.0f/s = %.2f x %s\n", name_width_, name.c_str(), a->second, a->second / b->second,
                base.c_str());
  }

 private:
  std::map<std::string, double>::const_iterator Find(const std::string& name) const {
    auto median = rates_.find(name + "_median");
    return median != rates_.end() ? median : rates_.find(name);
  }

  int name_width_;
  std::map<std::string, double> rates_;
};

}  // namespace zelk::bench
