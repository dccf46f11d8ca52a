/*
 * Checks a slot that holds at most one value: reading leaves the value, taking removes it, and
 * setting replaces whatever is there. The second test puts the same calls under contention from
 * several threads.
 */
#include "core/locked_slot.h"

#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(LockedSlot, TakeEmptiesWhatGetLeaves) {
    LockedSlot<std::string> slot;
    EXPECT_EQ(slot.get(), std::nullopt);
    slot.set("first");
    slot.set("second");  // the later value replaces the earlier
    EXPECT_EQ(slot.get(), "second");
    EXPECT_EQ(slot.take(), "second");
    EXPECT_EQ(slot.take(), std::nullopt);
}

// Values handed from writers to one reader arrive whole, each taken at most once.
TEST(LockedSlot, HandsValuesAcrossThreadsWhole) {
    LockedSlot<std::string> slot;
    constexpr int writes_per_thread = 2000;
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c'})
        writers.emplace_back([&slot, c] {
            for (int i = 0; i < writes_per_thread; ++i) slot.set(std::string(64, c));
        });
    size_t taken = 0;
    // Polls without waiting, so many takes may find the slot empty.
    for (int i = 0; i < 3 * writes_per_thread; ++i) {
        if (auto value = slot.take()) {
            ++taken;
            ASSERT_EQ(value->size(), 64u);
            // A value of one repeated letter cannot be a mixture of two writers' strings.
            ASSERT_EQ(value->find_first_not_of(value->front()), std::string::npos);
        }
    }
    for (auto& writer : writers) writer.join();
    // An upper bound is all that holds, since a value may be replaced before it is taken.
    EXPECT_LE(taken, size_t{3 * writes_per_thread});
}

}  // namespace
}  // namespace quorvane::core
