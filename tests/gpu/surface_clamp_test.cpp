#include "gpu/device.h"

#include <gtest/gtest.h>

namespace quorvane::gpu {
namespace {

// A window's size cut down to the device's largest texture side, aspect kept.

TEST(SurfaceClamp, AWindowPastTheLargestSideIsCutDownWithItsAspect) {
    struct Case {
        uint32_t width, height, max_side;
        SurfaceClamp want;
    };
    const Case cases[] = {
        {1280, 800, 8192, {1280, 800, 1.0f}},
        {8192, 8192, 8192, {8192, 8192, 1.0f}},
        {12000, 9000, 8192, {8192, 6144, 8192.0f / 12000}},
        {9000, 12000, 8192, {6144, 8192, 8192.0f / 12000}},
        {17000, 1000, 16384, {16384, 963, 16384.0f / 17000}},
        {1000000, 1, 8192, {8192, 1, 8192.0f / 1000000}},  // never a side of 0
        {640, 480, 0, {640, 480, 1.0f}},                     // no limit known
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at most " << c.max_side);
        const SurfaceClamp got = clamp_surface(c.width, c.height, c.max_side);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_FLOAT_EQ(got.factor, c.want.factor);
    }
}

}  // namespace
}  // namespace quorvane::gpu
