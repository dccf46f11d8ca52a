#pragma once
// Small statistics the benchmarks print.
#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvane::bench {

// The middle sample (the upper one of an even count); 0 for no samples.
inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Milliseconds of the steady clock since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorvane::bench
