#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Zeroing and copying a large private memory by what it holds rather than by its size.
namespace quorvane::platform {

// Sets every byte of `region`, which lies inside one private anonymous mapping, to zero, and
// writes only the pages that may hold something else: those the process has touched (present
// in memory or swapped out). A page it never touched reads as zeros already and is left
// unmapped; a small region is simply written. Returns false, having written nothing, when the
// kernel's page map cannot be read or shows a page that is not private anonymous memory; the
// caller then clears it all itself.
bool zero_touched_pages(std::span<uint8_t> region);

// A stretch of a region, in bytes from the region's start.
struct ByteRun {
    size_t offset = 0;
    size_t bytes = 0;
};
// The stretches of `region`, which lies inside one private anonymous mapping, that the process
// has touched, in order, cut to the region: everything else reads as zeros. Nothing when the
// kernel's page map cannot be read or shows a page that is not private anonymous memory.
std::optional<std::vector<ByteRun>> touched_runs(std::span<const uint8_t> region);

}  // namespace quorvane::platform
