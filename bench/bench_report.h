// What the benchmark programs share: the reporter that keeps each benchmark's time for
// the comparison lines a program prints at the end, and the paths of the programs that
// the process benchmarks start.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace we::bench {

// Console output as usual, plus each benchmark's time in nanoseconds (real or CPU time)
// and its counters, under the run's name ("BM_Open/2048"). With --benchmark_repetitions
// the median stands for the benchmark.
class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  enum class Clock { kReal, kCpu };
  explicit TimeKeeper(Clock clock = Clock::kReal) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.str();
      if (!median && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      const double time = clock_ == Clock::kCpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      ns_[name] = time * unit_ns(run.time_unit);
      counters_[name] = run.counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool has(const std::string& name) const { return ns_.count(name) != 0; }
  // 0 when the benchmark did not run (filtered out or failed).
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }
  double us(const std::string& name) const { return ns(name) / 1000.0; }
  double ms(const std::string& name) const { return ns(name) / 1e6; }
  // A user counter of the benchmark; 0 when there is none.
  double counter(const std::string& name, const std::string& counter) const {
    auto run = counters_.find(name);
    if (run == counters_.end()) return 0;
    auto it = run->second.find(counter);
    return it == run->second.end() ? 0 : it->second.value;
  }

 private:
  static double unit_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1.0;
    }
  }
  Clock clock_;
  std::map<std::string, double> ns_;
  std::map<std::string, benchmark::UserCounters> counters_;
  std::set<std::string> medians_;
};

// A file beside this program's own (relative to its folder).
inline std::string sibling(const char* relative) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/" + relative;
}

// The bridge of this build: $WE_BINARY_DIR/src/bridge, else the one beside bench/.
inline std::string bridge_path() {
  const char* dir = std::getenv("WE_BINARY_DIR");
  return dir != nullptr ? std::string(dir) + "/src/bridge" : sibling("../src/bridge");
}

}  // namespace we::bench
