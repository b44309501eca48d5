// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

namespace benchsupport {

// Best of several rounds of `iterations` runs of f, in nanoseconds per run: the machine's other
// work only ever slows a round down.
template <class F>
double bestNsPerRun(int iterations, F f) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) f();
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    best = std::min(best, took.count() / iterations);
  }
  return best;
}

}  // namespace benchsupport
