#include "platform/process_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(WorkingSet, ReportsTheResidentSet) {
    const auto bytes = working_set_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 1u << 20);
}

// A frame's megabyte blocks come from the heap, and freeing them hands nothing back to the
// kernel: the next frame reuses the pages instead of faulting in new ones.
TEST(KeepFreedHeapMemory, FreedBlocksStayInTheHeap) {
    keep_freed_heap_memory();
    constexpr size_t block_bytes = size_t{1} << 20;
    constexpr size_t blocks = 16;
    const size_t heap_before = mallinfo2().arena;
    std::vector<void*> taken;
    for (size_t i = 0; i < blocks; ++i) {
        void* p = std::malloc(block_bytes);
        ASSERT_NE(p, nullptr);
        std::memset(p, static_cast<int>(i), block_bytes);
        taken.push_back(p);
    }
    volatile unsigned char sink = static_cast<unsigned char*>(taken.back())[block_bytes - 1];
    (void)sink;
    const size_t heap_full = mallinfo2().arena;
    EXPECT_GE(heap_full, heap_before + blocks * block_bytes);
    for (void* p : taken) std::free(p);
    EXPECT_GE(mallinfo2().arena, heap_full);
}

}  // namespace
}  // namespace quorvane::platform
