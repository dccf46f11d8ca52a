#include "platform/touched_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// A private anonymous mapping, as a WebAssembly memory is, unmapped at the end.
class Mapping {
public:
    Mapping(size_t bytes, int flags = MAP_PRIVATE | MAP_ANONYMOUS) : m_bytes(bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        m_data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Mapping() {
        if (m_data) ::munmap(m_data, m_bytes);
    }
    uint8_t* data() const { return m_data; }
    size_t size() const { return m_bytes; }
    size_t resident_pages() const {
        std::vector<unsigned char> in_core(m_bytes / page);
        if (::mincore(m_data, m_bytes, in_core.data()) != 0) return size_t(-1);
        return size_t(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; }));
    }

private:
    size_t m_bytes;
    uint8_t* m_data;
};

bool all_zero(const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

TEST(ZeroTouchedPages, ClearsWhatWasWrittenAndMapsNothingElse) {
    Mapping memory(64 * page);
    ASSERT_NE(memory.data(), nullptr);
    // Pages apart and side by side, the first and the last among them.
    const size_t written[] = {0, 5, 6, 7, 30, 63};
    for (size_t p : written) std::memset(memory.data() + p * page, 0xA5, page);
    ASSERT_EQ(memory.resident_pages(), std::size(written));
    ASSERT_TRUE(zero_touched_pages({memory.data(), memory.size()}));
    // Counted before the check below reads the untouched pages, which maps them.
    EXPECT_EQ(memory.resident_pages(), std::size(written));
    EXPECT_TRUE(all_zero(memory.data(), memory.size()));
}

TEST(ZeroTouchedPages, ManyScatteredPagesAreAllCleared) {
    // Hundreds of separate runs, every one cleared.
    Mapping memory(1024 * page);
    ASSERT_NE(memory.data(), nullptr);
    for (size_t p = 0; p < 1024; p += 3) memory.data()[p * page + 17] = 1;
    ASSERT_TRUE(zero_touched_pages({memory.data(), memory.size()}));
    EXPECT_TRUE(all_zero(memory.data(), memory.size()));
}

TEST(ZeroTouchedPages, KeepsToTheRegion) {
    Mapping memory(128 * page);
    ASSERT_NE(memory.data(), nullptr);
    std::memset(memory.data(), 0x11, memory.size());
    // From the middle of page 1 to the middle of page 125.
    const size_t from = page + page / 2, to = 125 * page + 100;
    ASSERT_TRUE(zero_touched_pages({memory.data() + from, to - from}));
    EXPECT_TRUE(all_zero(memory.data() + from, to - from));
    EXPECT_EQ(memory.data()[from - 1], 0x11);
    EXPECT_EQ(memory.data()[to], 0x11);
    EXPECT_EQ(memory.data()[0], 0x11);
    EXPECT_EQ(memory.data()[memory.size() - 1], 0x11);
}

TEST(TouchedRuns, NameTheWrittenPagesCutToTheRegion) {
    Mapping memory(64 * page);
    ASSERT_NE(memory.data(), nullptr);
    for (size_t p : {2, 3, 4, 10, 63}) memory.data()[p * page + 1] = 7;
    const auto whole = touched_runs({memory.data(), memory.size()});
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), 3u);
    EXPECT_EQ((*whole)[0].offset, 2 * page);
    EXPECT_EQ((*whole)[0].bytes, 3 * page);
    EXPECT_EQ((*whole)[1].offset, 10 * page);
    EXPECT_EQ((*whole)[2].offset, 63 * page);
    EXPECT_EQ((*whole)[2].bytes, page);
    // From the middle of page 3 to the middle of page 10.
    const size_t from = 3 * page + 100, to = 10 * page + 50;
    const auto cut = touched_runs({memory.data() + from, to - from});
    ASSERT_TRUE(cut.has_value());
    ASSERT_EQ(cut->size(), 2u);
    EXPECT_EQ((*cut)[0].offset, 0u);
    EXPECT_EQ((*cut)[0].bytes, 5 * page - from);
    EXPECT_EQ((*cut)[1].offset, 10 * page - from);
    EXPECT_EQ((*cut)[1].bytes, 50u);
}

TEST(ZeroTouchedPages, RefusesSharedMemory) {
    // Pages of shared memory keep their data when unmapped from this process, so the page map
    // cannot tell what they hold: the caller must clear all of it.
    Mapping memory(64 * page, MAP_SHARED | MAP_ANONYMOUS);
    ASSERT_NE(memory.data(), nullptr);
    memory.data()[page] = 9;
    EXPECT_FALSE(zero_touched_pages({memory.data(), memory.size()}));
    EXPECT_FALSE(touched_runs({memory.data(), memory.size()}).has_value());
    EXPECT_EQ(memory.data()[page], 9);
}

}  // namespace
}  // namespace quorvane::platform
