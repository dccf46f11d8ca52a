#pragma once
// Reading the offscreen target's last frame back to the CPU as a PNG file in memory.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/gpu_state.h"

namespace quorvane::gpu {

// The longest a readback waits for the GPU; a lost or hung device then yields nothing.
constexpr std::chrono::seconds readback_timeout{10};

// Rows of a texture-to-buffer copy are padded to this many bytes.
constexpr uint32_t copy_row_alignment = 256;
uint32_t padded_row_bytes(uint32_t width);

// PNG bytes of the frame last rendered into the offscreen target, or nothing when that frame
// was already read (or none was drawn since the last resize). A frame is read back once.
std::optional<std::vector<uint8_t>> read_back_frame_png(GpuState&);

// RGBA8 rows, top first, no padding: IHDR 8-bit RGBA, every scanline Sub-filtered, zlib at its
// fastest setting, no ancillary chunks. Empty only for a zero size or short pixel data.
std::vector<uint8_t> encode_png_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);

}  // namespace quorvane::gpu
