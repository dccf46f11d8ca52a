#include "core/handle_slot_map.h"

#include <algorithm>
#include <memory>
#include <vector>
#include <string>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

using Table = HandleSlotMap<std::string>;

uint32_t from_guest(int32_t handle) { return static_cast<uint32_t>(handle); }

TEST(HandleSlotMap, FirstHandlesOfEachBase) {
    struct Case { uint32_t base; uint32_t first; uint32_t second; };
    const Case cases[] = {{0, 257, 513},
                          {10000, 2'560'257, 2'560'513},
                          {20000, 5'120'257, 5'120'513},
                          {30000, 7'680'257, 7'680'513}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto table = Table::with_base(c.base);
        EXPECT_EQ(table.base(), c.base);
        EXPECT_EQ(table.insert("a"), c.first);
        EXPECT_EQ(table.insert("b"), c.second);
        ASSERT_NE(table.get(c.first), nullptr);
        EXPECT_EQ(*table.get(c.first), "a");
        EXPECT_EQ(*table.get(c.second), "b");
    }
}

TEST(HandleSlotMap, RefusesHandlesThatNameNoObject) {
    auto table = Table::with_base(0);
    uint32_t live = table.insert("live");
    ASSERT_EQ(live, 257u);
    struct Case { const char* what; uint32_t handle; };
    const Case cases[] = {{"zero", 0},
                          {"reserved slot 0 at generation 1", 1},
                          {"wrong generation", 258},
                          {"generation 0", 256},
                          {"slot never issued", 3 << 8 | 1},
                          {"negative i32 from a guest", from_guest(-1)},
                          {"most negative i32", from_guest(INT32_MIN)},
                          {"all ones", 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(table.get(c.handle), nullptr);
        EXPECT_EQ(table.get_mut(c.handle), nullptr);
        EXPECT_FALSE(table.remove(c.handle).has_value());
    }
    // None of the refused handles disturbed the live entry.
    ASSERT_NE(table.get(live), nullptr);
    EXPECT_EQ(*table.get(live), "live");
}

TEST(HandleSlotMap, HandlesBelowTheBaseBelongToAnotherTable) {
    auto textures = Table::with_base(0);
    auto targets = Table::with_base(10000);
    uint32_t texture = textures.insert("texture");
    uint32_t target = targets.insert("target");
    EXPECT_EQ(targets.get(texture), nullptr);
    EXPECT_EQ(textures.get(target), nullptr);
    EXPECT_FALSE(targets.remove(texture).has_value());
    // Slot 0 of a table with a base is still reserved.
    EXPECT_EQ(targets.get(10000u << 8), nullptr);
    EXPECT_EQ(*targets.get(target), "target");
}

TEST(HandleSlotMap, ReuseRaisesTheGenerationAndStalesTheOldHandle) {
    auto table = Table::with_base(0);
    uint32_t first = table.insert("first");
    ASSERT_EQ(first, 257u);
    auto taken = table.remove(first);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, "first");
    EXPECT_EQ(table.get(first), nullptr);  // empty slot

    uint32_t second = table.insert("second");
    EXPECT_EQ(second, 258u);
    EXPECT_EQ(table.get(first), nullptr);  // generation moved on
    EXPECT_FALSE(table.remove(first).has_value());
    ASSERT_NE(table.get(second), nullptr);
    EXPECT_EQ(*table.get(second), "second");
}

TEST(HandleSlotMap, RemovingTwiceIsHarmless) {
    auto table = Table::with_base(0);
    uint32_t handle = table.insert("x");
    EXPECT_TRUE(table.remove(handle).has_value());
    EXPECT_FALSE(table.remove(handle).has_value());
    // The slot went on the free stack once: one reuse, then a fresh slot.
    EXPECT_EQ(table.insert("y"), 258u);
    EXPECT_EQ(table.insert("z"), 513u);
}

TEST(HandleSlotMap, FreedSlotsAreReusedLastFreedFirst) {
    auto table = Table::with_base(0);
    uint32_t a = table.insert("a");  // slot 1
    uint32_t b = table.insert("b");  // slot 2
    uint32_t c = table.insert("c");  // slot 3
    table.remove(a);
    table.remove(c);
    EXPECT_EQ(table.insert("d"), (3u << 8) | 2);
    EXPECT_EQ(table.insert("e"), (1u << 8) | 2);
    EXPECT_EQ(table.insert("f"), (4u << 8) | 1);
    EXPECT_EQ(*table.get(b), "b");
}

TEST(HandleSlotMap, GetMutChangesTheEntry) {
    auto table = Table::with_base(20000);
    uint32_t handle = table.insert("before");
    ASSERT_NE(table.get_mut(handle), nullptr);
    *table.get_mut(handle) = "after";
    EXPECT_EQ(*table.get(handle), "after");
}

TEST(HandleSlotMap, ASlotAtGeneration255RestsWhileFreshSlotsRemain) {
    auto table = Table::with_base(0);
    uint32_t handle = 0;
    for (uint32_t generation = 1; generation <= 255; ++generation) {
        handle = table.insert("x");
        ASSERT_EQ(handle, (1u << 8) | generation);
        if (generation < 255) {
            ASSERT_TRUE(table.remove(handle).has_value());
        }
    }
    EXPECT_EQ(handle & 0xFF, 255u);
    EXPECT_TRUE(table.remove(handle).has_value());
    EXPECT_EQ(table.get(handle), nullptr);
    // The resting slot is not handed out again while fresh ones are left.
    EXPECT_EQ(table.insert("next"), 513u);
    EXPECT_EQ(table.insert("after"), 769u);
    EXPECT_EQ(table.get(handle), nullptr);
}

// A render-target table (its base and cap) through more create-and-free pairs than its slots
// have generations: it never runs out, and a handle kept from the start stays stale for at
// least a rest batch of slots times every generation.
TEST(HandleSlotMap, CreateAndFreeForeverNeverRunsOutOfSlots) {
    constexpr uint64_t pairs = 2'600'000;
    constexpr uint64_t slots = 9999;
    auto table = HandleSlotMap<int>::with_base(10000, slots);
    const uint32_t kept = table.insert(-1);
    ASSERT_TRUE(table.remove(kept));
    const uint64_t stale_for_at_least = (uint64_t{HandleSlotMap<int>::slot_rest_batch} - 1) * 255;
    uint64_t first_alias = 0;
    for (uint64_t i = 1; i <= pairs; ++i) {
        const uint32_t handle = table.insert(static_cast<int>(i));
        ASSERT_NE(handle, 0u) << "pair " << i;
        ASSERT_NE(handle & 0xFF, 0u) << "pair " << i;
        ASSERT_GT(static_cast<int32_t>(handle), 0) << "pair " << i;
        if (first_alias == 0 && table.get(kept)) first_alias = i;
        ASSERT_TRUE(table.remove(handle)) << "pair " << i;
    }
    EXPECT_EQ(table.get(kept), nullptr);
    if (first_alias != 0) {
        EXPECT_GE(first_alias, stale_for_at_least);
    }
    // Every slot of the cap can still be live at once after it.
    std::vector<uint32_t> live;
    for (uint64_t i = 0; i < slots; ++i) live.push_back(table.insert(0));
    EXPECT_EQ(std::count(live.begin(), live.end(), 0u), 0);
    EXPECT_EQ(table.size(), slots);
    EXPECT_EQ(table.insert(0), 0u) << "the cap still holds";
}

// A full table whose freed slots all rest gives them back at once rather than refusing.
TEST(HandleSlotMap, AFullTableWakesItsRestingSlots) {
    auto table = Table::with_base(0, 2);
    const uint32_t other = table.insert("other");
    uint32_t handle = 0;
    for (uint32_t generation = 1; generation <= 255; ++generation) {
        handle = table.insert("x");
        ASSERT_EQ(handle & 0xFF, generation);
        ASSERT_TRUE(table.remove(handle));
    }
    const uint32_t again = table.insert("again");
    EXPECT_EQ(again, (2u << 8) | 1u) << "the slot starts over at generation 1";
    EXPECT_EQ(*table.get(again), "again");
    EXPECT_EQ(table.get(handle), nullptr);
    EXPECT_EQ(*table.get(other), "other");
}

TEST(HandleSlotMap, RemoveHandsOwnershipToTheCaller) {
    HandleSlotMap<std::unique_ptr<int>> table = HandleSlotMap<std::unique_ptr<int>>::with_base(30000);
    uint32_t handle = table.insert(std::make_unique<int>(7));
    EXPECT_EQ(handle, 7'680'257u);
    auto taken = table.remove(handle);
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(*taken);
    EXPECT_EQ(**taken, 7);
}

TEST(HandleSlotMap, RefusesSlotsWhoseHandleWouldNotBeAPositiveI32) {
    // The slot field of a handle is 24 bits; past 2^23 the guest would see a negative handle.
    auto table = Table::with_base((1u << 23) - 2);
    uint32_t last = table.insert("last");
    EXPECT_EQ(last, (((1u << 23) - 1) << 8) | 1);
    EXPECT_GT(static_cast<int32_t>(last), 0);
    EXPECT_EQ(table.insert("beyond"), 0u);
    EXPECT_EQ(*table.get(last), "last");

    auto huge = Table::with_base(0xFFFFFF);
    EXPECT_EQ(huge.insert("x"), 0u);
    EXPECT_EQ(huge.get(0xFFFFFF01u), nullptr);
}

TEST(HandleSlotMap, SizeCountsLiveObjects) {
    auto table = Table::with_base(0);
    EXPECT_EQ(table.size(), 0u);
    const uint32_t a = table.insert("a");
    const uint32_t b = table.insert("b");
    EXPECT_EQ(table.size(), 2u);
    table.remove(a);
    table.remove(a);     // twice: still one removal
    table.remove(257 + 1);  // stale generation of a
    EXPECT_EQ(table.size(), 1u);
    table.insert("c");  // reuses a's slot
    EXPECT_EQ(table.size(), 2u);
    table.remove(b);
    EXPECT_EQ(table.size(), 1u);
}

TEST(HandleSlotMap, CapLimitsTheSlotsHandedOut) {
    auto table = Table::with_base(0, 2);
    const uint32_t first = table.insert("first");
    const uint32_t second = table.insert("second");
    EXPECT_EQ(first, 257u);
    EXPECT_EQ(second, 513u);
    EXPECT_EQ(table.insert("third"), 0u);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.get(769), nullptr);
    // A freed slot under the cap is still reused.
    ASSERT_TRUE(table.remove(first));
    EXPECT_EQ(table.insert("again"), 258u);
    EXPECT_EQ(table.insert("fourth"), 0u);

    // A cap above what handles can name leaves the handle range as the limit.
    auto wide = Table::with_base((1u << 23) - 1, uint64_t{1} << 40);
    EXPECT_EQ(wide.insert("only"), 0u);
}

}  // namespace
}  // namespace quorvane::core
