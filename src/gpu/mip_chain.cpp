/*
 * Builds the smaller levels of an RGBA8 image on the CPU by averaging boxes of texels.
 * build_mip_chain decodes sRGB bytes through a 256-entry table, averages colour already multiplied
 * by alpha, then divides the alpha out and encodes each level back to bytes. The unrounded floats
 * of a level feed the next one, so rounding errors do not add up down the chain.
 */
#include "gpu/mip_chain.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvane::gpu {
namespace {

const std::array<float, 256>& srgb_to_linear_table() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const float c = static_cast<float>(i) / 255.0f;
            t[i] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
        }
        return t;
    }();
    return table;
}

// Adding 0.5 before the cast rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)); }

uint8_t encode_channel(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    const float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 0.41666666f) - 0.055f;
    return to_byte(s);
}

}  // namespace

uint32_t mip_level_count(uint32_t width, uint32_t height, bool nearest) {
    const uint32_t longest = std::max(width, height);
    if (nearest || longest == 0) return 1;
    uint32_t levels = 1;
    // Each halving drops the lowest bit: 300 goes 150, 75, 37, 18, 9, 4, 2, 1, so 9 levels.
    for (uint32_t v = longest; v > 1; v >>= 1) ++levels;
    return levels;
}

uint64_t mip_chain_bytes(uint32_t width, uint32_t height, uint32_t level_count) {
    uint64_t bytes = 0;
    // Shifting a 32-bit value by 32 or more is undefined, hence the cap.
    for (uint32_t level = 0; level < std::min<uint32_t>(level_count, 32); ++level)
        bytes += uint64_t{std::max<uint32_t>(1, width >> level)} * std::max<uint32_t>(1, height >> level) * 4;
    return bytes;
}

std::vector<MipLevel> build_mip_chain(uint32_t width, uint32_t height, std::span<const uint8_t> level0,
                                      uint32_t level_count) {
    std::vector<MipLevel> levels;
    if (width == 0 || height == 0 || level0.size() < uint64_t{width} * height * 4 || level_count < 2) return levels;
    const auto& table = srgb_to_linear_table();
    // Level 0 is read in linear light texel by texel, never held as floats: at 16 bytes a texel
    // that copy alone would be four times the image (1 GiB for 8192 × 8192).
    auto level0_linear = [&](size_t i, int c) {
        // Alpha is stored linearly, so only the colour goes through the table.
        const float a = static_cast<float>(level0[i * 4 + 3]) / 255.0f;
        return c == 3 ? a : table[level0[i * 4 + c]] * a;
    };
    std::vector<float> prev;  // the level above in linear premultiplied floats, from level 1 on
    uint32_t pw = width, ph = height;
    for (uint32_t level = 1; level < level_count; ++level) {
        // Once a side reaches 1 it stays there, and levels past the end of the chain come out as 1
        // × 1.
        const uint32_t w = std::max<uint32_t>(1, level < 32 ? width >> level : 0);
        const uint32_t h = std::max<uint32_t>(1, level < 32 ? height >> level : 0);
        std::vector<float> next(size_t{w} * h * 4);
        MipLevel out{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
        for (uint32_t y = 0; y < h; ++y) {
            const uint32_t y0 = std::min(2 * y, ph - 1);
            // The last box runs to the edge: 5 rows become 2, from rows 0 to 1 and rows 2 to 4.
            const uint32_t y1 = y == h - 1 ? ph : std::min(2 * y + 2, ph);
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t x0 = std::min(2 * x, pw - 1);
                const uint32_t x1 = x == w - 1 ? pw : std::min(2 * x + 2, pw);
                float sum[4] = {0, 0, 0, 0};
                for (uint32_t sy = y0; sy < y1; ++sy)
                    for (uint32_t sx = x0; sx < x1; ++sx)
                        for (int c = 0; c < 4; ++c)
                            sum[c] += level == 1 ? level0_linear(size_t{sy} * pw + sx, c)
                                                 : prev[(size_t{sy} * pw + sx) * 4 + c];
                const float n = static_cast<float>((x1 - x0) * (y1 - y0));
                float* texel = &next[(size_t{y} * w + x) * 4];
                for (int c = 0; c < 4; ++c) texel[c] = sum[c] / n;
                uint8_t* bytes = &out.rgba[(size_t{y} * w + x) * 4];
                const float a = texel[3];
                // With no alpha there is no colour to recover and the division would give NaN; the
                // bytes stay zero.
                if (a > 0.0f) {
                    bytes[0] = encode_channel(texel[0] / a);
                    bytes[1] = encode_channel(texel[1] / a);
                    bytes[2] = encode_channel(texel[2] / a);
                }
                bytes[3] = to_byte(a);
            }
        }
        // The float level must replace prev together with pw and ph, which index into it.
        prev = std::move(next);
        pw = w;
        ph = h;
        levels.push_back(std::move(out));
    }
    return levels;
}

}  // namespace quorvane::gpu
