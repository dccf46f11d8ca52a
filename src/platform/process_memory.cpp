#include "platform/process_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace quorvane::platform {
namespace {

// Freed memory at the top of the heap is kept up to this much; past it the rest goes back.
constexpr int heap_kept_bytes = 64 << 20;
// Blocks below this come from the heap and are reused; larger ones are mapped and unmapped on
// their own. Setting the trim limit stops the C library from moving this threshold up by itself,
// so it is set too, or it would stay at 128 KiB.
constexpr int heap_block_max_bytes = 4 << 20;

}  // namespace

std::optional<uint64_t> working_set_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t total_pages = 0, resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages)) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident_pages * static_cast<uint64_t>(page);
}

void keep_freed_heap_memory() {
    mallopt(M_TRIM_THRESHOLD, heap_kept_bytes);
    mallopt(M_MMAP_THRESHOLD, heap_block_max_bytes);
}

}  // namespace quorvane::platform
