/*
 * These tests pin down how many mip levels an image gets and what the generated levels contain.
 * The chain under test holds just the levels below level 0, so asking for n levels yields n - 1
 * entries and chain[0] is level 1. Averages are checked as linear light weighted by alpha, with
 * pixels passed in and out as tightly packed RGBA bytes.
 */
#include "gpu/mip_chain.h"

#include <gtest/gtest.h>

namespace quorvane::gpu {
namespace {

TEST(MipLevelCount, FollowsTheLongestSide) {
    struct Case { uint32_t w, h; bool nearest; uint32_t levels; };
    // The count is the number of halvings of the longer side down to 1, plus one: 5 goes 5, 2, 1
    // and gives 3. Nearest sampling gets one level, and so does an empty image.
    const Case cases[] = {{1024, 256, false, 11}, {1, 1, false, 1}, {5, 3, false, 3},
                          {4096, 4096, true, 1},  {2, 1, false, 2}, {0, 0, false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " nearest=" << c.nearest);
        EXPECT_EQ(mip_level_count(c.w, c.h, c.nearest), c.levels);
    }
}

std::vector<uint8_t> solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
    std::vector<uint8_t> px;
    for (uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), rgba.begin(), rgba.end());
    return px;
}

TEST(BuildMipChain, OddSizesFoldTheRemainderIntoTheLastBox) {
    // 5×3: columns 0..4 carry their own grey levels; level 1 is 2×1 with boxes of 2 and 3
    // columns over all 3 rows, level 2 the mean of level 1.
    std::vector<uint8_t> px;
    const uint8_t linear_half = 188;  // sRGB byte of linear ~0.5
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            const uint8_t v = x < 2 ? 0 : 255;
            px.insert(px.end(), {v, v, v, 255});
        }
    // Level 2 weighs the two level 1 texels equally although their boxes were 2 and 3 columns
    // wide, so the mean is 0.5 and not 3/5. Averaging the encoded bytes would give about 128
    // instead of 188.
    const auto chain = build_mip_chain(5, 3, px, 3);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].width, 2u);
    EXPECT_EQ(chain[0].height, 1u);
    EXPECT_EQ(chain[1].width, 1u);
    EXPECT_EQ(chain[1].height, 1u);
    // Left box: columns 0-1, all black. Right box: columns 2-4, all white.
    EXPECT_EQ(chain[0].rgba, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
    // Level 2 averages black and white in linear light: 0.5 linear, encoded.
    ASSERT_EQ(chain[1].rgba.size(), 4u);
    EXPECT_NEAR(chain[1].rgba[0], linear_half, 1);
    EXPECT_EQ(chain[1].rgba[3], 255);
}

TEST(BuildMipChain, TransparentTexelsDoNotDarkenTheColour) {
    struct Case { const char* name; std::vector<uint8_t> block; std::array<uint8_t, 4> expected; };
    // Colour is weighted by alpha: the single red texel stays at 255 while alpha drops to 255 / 4,
    // rounded to 64. With a total weight of zero, the leftover colours must vanish instead of
    // causing a division by zero.
    const Case cases[] = {
        {"one red, three clear", {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {255, 0, 0, 64}},
        {"all clear", {9, 9, 9, 0, 200, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
        {"opaque white", solid(2, 2, {255, 255, 255, 255}), {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chain = build_mip_chain(2, 2, c.block, 2);
        ASSERT_EQ(chain.size(), 1u);
        const auto& px = chain[0].rgba;
        EXPECT_EQ((std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}), c.expected);
    }
}

TEST(BuildMipChain, RefusesShortPixelData) {
    // A 4×4 image needs 64 bytes, so 10 are refused with an empty chain.
    EXPECT_TRUE(build_mip_chain(4, 4, std::vector<uint8_t>(10), 3).empty());
    EXPECT_TRUE(build_mip_chain(1, 1, solid(1, 1, {1, 2, 3, 4}), 1).empty());
}

TEST(BuildMipChain, EveryLevelHalvesFromLevelZero) {
    const auto chain = build_mip_chain(1024, 256, solid(1024, 256, {10, 20, 30, 255}), 11);
    ASSERT_EQ(chain.size(), 10u);
    for (size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // The shorter side reaches 1 first and must stay there: at level 9 the width is 2, while
        // 256 >> 9 would be 0.
        EXPECT_EQ(chain[i].width, std::max<uint32_t>(1, 1024u >> (i + 1)));
        EXPECT_EQ(chain[i].height, std::max<uint32_t>(1, 256u >> (i + 1)));
        EXPECT_EQ(chain[i].rgba.size(), size_t{chain[i].width} * chain[i].height * 4);
        EXPECT_NEAR(chain[i].rgba[0], 10, 1);
        EXPECT_NEAR(chain[i].rgba[2], 30, 1);
    }
}

}  // namespace
}  // namespace quorvane::gpu
