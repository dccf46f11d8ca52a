#pragma once
// The reference the image benchmark measures the median filter against: every window gathered
// whole and its middle sample picked out, as the transform's median first worked; its work grows
// with the square of the radius.
#include <cstdint>
#include <span>

namespace quorvane::bench::reference {

// `in` and `out` hold width x height samples, rows top to bottom; past the borders the edge
// samples repeat.
void whole_window_median(std::span<const uint16_t> in, std::span<uint16_t> out, uint32_t width, uint32_t height,
                         uint32_t radius);

}  // namespace quorvane::bench::reference
