#pragma once
#include <cstdint>
#include <optional>

// What the operating system counts of this process's memory, and how the heap gives it back.
namespace quorvane::platform {

// The resident set in bytes, from the kernel's page counts; empty when they cannot be read.
std::optional<uint64_t> working_set_bytes();

// Has the C heap keep what is freed for the next allocations instead of handing it back to the
// kernel at once. A frame's driver work (a software rasteriser's bins, upload staging) frees and
// allocates the same megabytes every frame; handed back, every frame faults them in afresh on
// the driver's submit thread. Process-wide: call once at start-up, before the GPU starts.
void keep_freed_heap_memory();

}  // namespace quorvane::platform
