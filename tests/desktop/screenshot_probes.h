#pragma once
// Pixels of a saved screenshot compared with what should show there.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

#include "host/image_decode.h"

namespace quorvane::test {

struct PixelProbe {
    const char* what;
    uint32_t x, y;
    std::array<int, 3> want;  // 8-bit RGB
};

// Each probe's RGB within `tolerance` of what it wants.
inline void expect_probes(const host::DecodedImage& image, std::span<const PixelProbe> probes, int tolerance) {
    for (const PixelProbe& p : probes) {
        SCOPED_TRACE(p.what);
        ASSERT_TRUE(p.x < image.width && p.y < image.height);
        const size_t at = (static_cast<size_t>(p.y) * image.width + p.x) * 4;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(image.pixels[at + c], p.want[c], tolerance) << "channel " << c;
    }
}

}  // namespace quorvane::test
