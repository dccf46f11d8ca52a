#pragma once
#include <cstdint>
#include <span>

// Zeroing a large private memory by what it holds rather than by its size.
namespace quorvane::platform {

// Sets every byte of `region`, which lies inside one private anonymous mapping, to zero, and
// writes only the pages that may hold something else: those the process has touched (present
// in memory or swapped out). A page it never touched reads as zeros already and is left
// unmapped; a small region is simply written. Returns false, having written nothing, when the
// kernel's page map cannot be read or shows a page that is not private anonymous memory; the
// caller then clears it all itself.
bool zero_touched_pages(std::span<uint8_t> region);

}  // namespace quorvane::platform
