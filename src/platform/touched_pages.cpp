#include "platform/touched_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvane::platform {
namespace {

// Bits of a /proc/self/pagemap entry: the page is in memory, swapped out, or backed by a file
// or shared memory (whose unmapped pages may still hold data).
constexpr uint64_t page_present = uint64_t{1} << 63;
constexpr uint64_t page_swapped = uint64_t{1} << 62;
constexpr uint64_t page_file_or_shared = uint64_t{1} << 61;
// Entries read per system call: 512 pages, 2 MiB of 4 KiB pages, from a 4 KiB buffer.
constexpr size_t entries_per_read = 512;
// A region up to this size is cleared outright: writing it costs less than reading its map.
constexpr size_t cleared_outright_bytes = 128 * 1024;

int pagemap_fd() {
    // Opened once for the process and never closed; pread on it is safe from any thread.
    static const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    return fd;
}

size_t page_bytes() {
    static const size_t bytes = [] {
        long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t{4096};
    }();
    return bytes;
}

}  // namespace

std::optional<std::vector<ByteRun>> touched_runs(std::span<const uint8_t> region) {
    std::vector<ByteRun> runs;
    if (region.empty()) return runs;
    const int fd = pagemap_fd();
    if (fd < 0) return std::nullopt;
    const size_t page = page_bytes();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(region.data());
    const uintptr_t end = begin + region.size();
    const uintptr_t first_page = begin / page;
    const uintptr_t last_page = (end - 1) / page;
    // Runs of page numbers first, `to` exclusive; cut to the region's bytes at the end.
    struct PageRun {
        uintptr_t from, to;
    };
    std::vector<PageRun> pages;
    std::array<uint64_t, entries_per_read> entries;
    for (uintptr_t at = first_page; at <= last_page;) {
        const size_t want = std::min<uintptr_t>(entries_per_read, last_page - at + 1);
        const off_t offset = static_cast<off_t>(at * sizeof(uint64_t));
        const ssize_t got = ::pread(fd, entries.data(), want * sizeof(uint64_t), offset);
        if (got <= 0 || static_cast<size_t>(got) % sizeof(uint64_t) != 0) return std::nullopt;
        const size_t count = static_cast<size_t>(got) / sizeof(uint64_t);
        for (size_t i = 0; i < count; ++i) {
            const uint64_t entry = entries[i];
            if (!(entry & (page_present | page_swapped))) continue;
            if (entry & page_file_or_shared) return std::nullopt;
            const uintptr_t number = at + i;
            if (!pages.empty() && pages.back().to == number) pages.back().to = number + 1;
            else pages.push_back({number, number + 1});
        }
        at += count;
    }
    runs.reserve(pages.size());
    for (const PageRun& run : pages) {
        const uintptr_t from = std::max(begin, run.from * page);
        const uintptr_t to = std::min(end, run.to * page);
        if (from < to) runs.push_back({from - begin, to - from});
    }
    return runs;
}

bool zero_touched_pages(std::span<uint8_t> region) {
    if (region.empty()) return true;
    if (region.size() <= cleared_outright_bytes) {
        std::memset(region.data(), 0, region.size());
        return true;
    }
    // The map is read whole before anything is written: a refusal leaves nothing half done.
    const auto runs = touched_runs(region);
    if (!runs) return false;
    for (const ByteRun& run : *runs) std::memset(region.data() + run.offset, 0, run.bytes);
    return true;
}

}  // namespace quorvane::platform
