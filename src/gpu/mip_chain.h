#pragma once
// The CPU mip chain of a guest texture: every level from the one above it, in linear light with
// premultiplied alpha, so transparent texels neither darken nor tint their neighbours.
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::gpu {

struct MipLevel {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // sRGB-encoded RGBA8, straight alpha, rows top first
};

// floor(log2(max(w, h))) + 1, or 1 for nearest filtering or an empty size.
uint32_t mip_level_count(uint32_t width, uint32_t height, bool nearest);

// The RGBA8 bytes of levels 0 .. level_count - 1 together: what the GPU copy holds.
uint64_t mip_chain_bytes(uint32_t width, uint32_t height, uint32_t level_count);

// Levels 1 .. level_count - 1 of an RGBA8 level 0 (width × height × 4 bytes). Level i is
// max(1, width >> i) × max(1, height >> i); an odd last column or row folds into the last box.
std::vector<MipLevel> build_mip_chain(uint32_t width, uint32_t height, std::span<const uint8_t> level0,
                                      uint32_t level_count);

}  // namespace quorvane::gpu
