#pragma once
// The latency figures of a sample of call times: median, 99th percentile and worst.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quor::bench {

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t calls = 0;
};

// All zero for an empty sample.
inline Latency latency_of(std::vector<double> v) {
  Latency f;
  f.calls = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.p50 = v[v.size() / 2];
  f.p99 = v[static_cast<std::size_t>(0.99 * static_cast<double>(v.size() - 1))];
  f.max = v.back();
  return f;
}

}  // namespace quor::bench
