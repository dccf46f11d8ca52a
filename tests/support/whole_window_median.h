#pragma once
// The median filter as the image transform first had it: every window gathered whole and its
// middle sample picked out. Slow (its work grows with the square of the radius) and plainly
// right: the tests check the transform's filter against it, the image benchmark measures it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::test {

// `in` and `out` hold width x height samples, rows top to bottom; past the borders the edge
// samples repeat.
inline void whole_window_median(std::span<const uint16_t> in, std::span<uint16_t> out, uint32_t width,
                                uint32_t height, uint32_t radius) {
    const int64_t w = width, h = height, r = radius;
    std::vector<uint16_t> window;
    window.reserve(size_t((2 * r + 1) * (2 * r + 1)));
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            window.clear();
            for (int64_t dy = -r; dy <= r; ++dy) {
                const size_t row = size_t(std::clamp<int64_t>(y + dy, 0, h - 1) * w);
                for (int64_t dx = -r; dx <= r; ++dx) window.push_back(in[row + size_t(std::clamp<int64_t>(x + dx, 0, w - 1))]);
            }
            auto middle = window.begin() + ptrdiff_t(window.size() / 2);
            std::nth_element(window.begin(), middle, window.end());
            out[size_t(y * w + x)] = *middle;
        }
    }
}

}  // namespace quorvane::test
