#include "agent_tools/median_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/whole_window_median.h"

namespace quorvane::agent_tools {
namespace {

using Plane = std::vector<uint16_t>;

Plane whole_window_median(const Plane& in, int64_t w, int64_t h, int64_t r) {
    Plane out(in.size());
    test::whole_window_median(in, out, uint32_t(w), uint32_t(h), uint32_t(r));
    return out;
}

enum class Pattern { Noise, TwoValues, Steps, Flat };

// Samples that move the median in long jumps (noise over the whole range, only the two ends of
// it), in short ones (steps), or not at all.
Plane pattern(Pattern kind, uint32_t w, uint32_t h, uint32_t bit_depth, std::mt19937& random) {
    const uint32_t max = bit_depth == 16 ? 65535 : 255;
    Plane plane(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v = 0;
            switch (kind) {
                case Pattern::Noise: v = random() % (max + 1); break;
                case Pattern::TwoValues: v = random() % 2 ? max : 0; break;
                case Pattern::Steps: v = ((x / 2 + y) % 5) * (max / 4); break;
                case Pattern::Flat: v = max / 3; break;
            }
            plane[size_t(y) * w + x] = uint16_t(v);
        }
    }
    return plane;
}

// Every side from 1 to 9 against radii from 0 past both sides, on both depths: the same
// samples as gathering each window whole, edges and 1-pixel planes included.
TEST(MedianFilter, GivesTheWholeWindowsMedianEverywhere) {
    std::mt19937 random(76);
    const uint32_t radii[] = {0, 1, 2, 3, 4, 5, 8, 12};
    for (uint32_t bit_depth : {8u, 16u}) {
        for (uint32_t w = 1; w <= 9; ++w) {
            for (uint32_t h = 1; h <= 9; ++h) {
                for (uint32_t r : radii) {
                    for (Pattern kind : {Pattern::Noise, Pattern::TwoValues, Pattern::Steps, Pattern::Flat}) {
                        const Plane in = pattern(kind, w, h, bit_depth, random);
                        Plane out(in.size());
                        median_filter(in, out, w, h, r, bit_depth);
                        ASSERT_EQ(out, whole_window_median(in, w, h, r))
                            << w << "x" << h << " radius " << r << ", " << bit_depth << "-bit, pattern " << int(kind);
                    }
                }
            }
        }
    }
}

TEST(MedianFilter, LargerPlanesAndRadiiMatchTheWholeWindow) {
    struct Case {
        uint32_t w, h, r, bit_depth;
    };
    const Case cases[] = {{64, 48, 1, 8},  {64, 48, 3, 16},  {37, 53, 7, 8},  {100, 3, 16, 8},
                          {3, 100, 16, 16}, {1, 200, 30, 8}, {200, 1, 30, 16}, {20, 20, 60, 8}};
    std::mt19937 random(1776);
    for (const Case& c : cases) {
        for (Pattern kind : {Pattern::Noise, Pattern::TwoValues, Pattern::Steps}) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " radius " << c.r << ", " << c.bit_depth
                                            << "-bit, pattern " << int(kind));
            const Plane in = pattern(kind, c.w, c.h, c.bit_depth, random);
            Plane out(in.size());
            median_filter(in, out, c.w, c.h, c.r, c.bit_depth);
            EXPECT_EQ(out, whole_window_median(in, c.w, c.h, c.r));
        }
    }
}

// At the widest radius the window counts reach a billion: a pixel keeps itself, and of two
// side by side each holds the larger share of its own window.
TEST(MedianFilter, TheWidestRadiusCountsWithoutWrapping) {
    const Plane one = {200};
    Plane out(1);
    median_filter(one, out, 1, 1, uint32_t(max_median_radius), 8);
    EXPECT_EQ(out, one);
    const Plane pair = {7, 60000};
    out.assign(2, 0);
    median_filter(pair, out, 2, 1, uint32_t(max_median_radius), 16);
    EXPECT_EQ(out, pair);
}

// The estimate bounds the work from above whatever the sizes, and grows with the radius, not
// with its square, until the window covers the plane.
TEST(MedianFilter, StepsGrowWithTheRadiusAndSaturate) {
    const uint64_t r1 = median_filter_steps(1000, 1000, 1), r10 = median_filter_steps(1000, 1000, 10);
    const uint64_t r100 = median_filter_steps(1000, 1000, 100);
    EXPECT_GT(r10, r1);
    EXPECT_LT(r100, r10 * 12);
    EXPECT_EQ(median_filter_steps(4, 4, 1000), median_filter_steps(4, 4, max_median_radius));
    EXPECT_EQ(median_filter_steps(UINT64_MAX, UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace quorvane::agent_tools
