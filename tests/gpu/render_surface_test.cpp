/*
 * Checks how resize_surface and set_surface_scale update the size, scale and pixels_per_logical
 * held in a GpuState, and what they log. Each test starts from a fresh windowless state of
 * 1280x800 at scale 1, so accepted and ignored calls show only as changed fields and captured log
 * lines.
 */
#include <gtest/gtest.h>

#include "gpu/font_test_support.h"
#include "gpu/gpu_state.h"
#include "gpu/surface_size.h"

namespace quorvane::gpu {
namespace {

class SurfaceSizeTest : public ::testing::Test {
protected:
    void SetUp() override { log::set_filter("debug"); }
    GpuState m_state;  // windowless: nothing to configure, the bookkeeping alone
};

TEST_F(SurfaceSizeTest, ResizeRecomputesTheRenderScale) {
    test::LogCapture logs;
    m_state.fixed_aspect = true;
    resize_surface(m_state, 1920, 1080);
    EXPECT_EQ(m_state.surface_config.width, 1920u);
    // The smaller ratio to the starting 1280x800 wins: 1080/800 = 1.35, not 1920/1280 = 1.5.
    EXPECT_FLOAT_EQ(m_state.pixels_per_logical, 1.35f);
    EXPECT_EQ(logs.matching("resize 1280x800 -> 1920x1080").size(), 1u);
}

TEST_F(SurfaceSizeTest, ZeroSidesAndRepeatedSizesChangeNothing) {
    test::LogCapture logs;
    resize_surface(m_state, 0, 600);
    EXPECT_EQ(m_state.surface_config.height, 800u);
    EXPECT_TRUE(logs.lines().empty());
    resize_surface(m_state, 800, 600);
    m_state.pixels_per_logical = 7;  // a repeat must not recompute it
    resize_surface(m_state, 800, 600);
    EXPECT_EQ(m_state.pixels_per_logical, 7);
    EXPECT_EQ(logs.matching("DEBUG runtime::gpu resize 800x600 skipped (same)").size(), 1u);
}

TEST_F(SurfaceSizeTest, ScaleChangesBelowTheToleranceOrNotPositiveAreIgnored) {
    test::LogCapture logs;
    struct Case { float scale; float expected; };
    // All cases run on one state, so the accepted 2 comes last; 1.0004 differs from the current 1
    // by too little to count.
    const Case cases[] = {{1.0004f, 1.0f}, {-1.0f, 1.0f}, {0.0f, 1.0f}, {2.0f, 2.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        set_surface_scale(m_state, c.scale);
        EXPECT_EQ(m_state.surface_scale, c.expected);
    }
    EXPECT_EQ(logs.matching("surface scale 1 -> 2").size(), 1u);
    EXPECT_FLOAT_EQ(m_state.pixels_per_logical, 2.0f);  // 1280 pixels over 640 units
}

}  // namespace
}  // namespace quorvane::gpu
