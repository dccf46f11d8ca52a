#pragma once
#include <cstdint>
#include <span>

#include "host/image_decode.h"

// The median filter of the image operations, on one plane: each sample becomes the median of
// the square window of 2 x radius + 1 samples a side centred on it, the edge samples repeating
// past the borders. Any thread; nothing shared.
namespace quorvane::agent_tools {

// A wider window would no longer have its counts fit 32 bits; no plane is wider than this.
constexpr uint64_t max_median_radius = host::max_planes_side_px;

// An upper bound on the steps `median_filter` takes on a width x height plane: the window is
// built once, then every move to the next sample trades the line of samples that leaves for the
// one that enters (at most 2 x radius + 1 distinct samples each) and moves the median over at
// most as many held values as the count that changed. It grows with the radius, not its square;
// the result saturates instead of wrapping.
uint64_t median_filter_steps(uint64_t width, uint64_t height, uint64_t radius);

// `in` and `out` are distinct planes of width x height samples (rows top to bottom) of
// `bit_depth` 8 or 16 bits; radius <= max_median_radius.
void median_filter(std::span<const uint16_t> in, std::span<uint16_t> out, uint32_t width, uint32_t height,
                   uint32_t radius, uint32_t bit_depth);

}  // namespace quorvane::agent_tools
