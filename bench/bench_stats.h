#pragma once
// Small statistics the benchmarks print.
#include <algorithm>
#include <vector>

namespace quorvane::bench {

// The middle sample (the upper one of an even count); 0 for no samples.
inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace quorvane::bench
