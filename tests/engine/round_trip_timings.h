#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace qor::engine_test {

// Round-trip times of one benchmark, reported as the median and the 99th
// percentile beside Google Benchmark's mean.
class Timings {
 public:
  Timings() { us_.reserve(1 << 16); }
  void Add(std::chrono::steady_clock::duration d) { us_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  void Report(benchmark::State& st) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    st.counters["median_us"] = us_[us_.size() / 2];
    st.counters["p99_us"] = us_[std::min(us_.size() - 1, us_.size() * 99 / 100)];
    st.SetItemsProcessed(static_cast<int64_t>(us_.size()));
  }

 private:
  std::vector<double> us_;
};

}  // namespace qor::engine_test
