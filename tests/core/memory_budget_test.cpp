/*
 * Exercises a byte counter with a fixed limit, whose reservations give their bytes back when they
 * shrink, are overwritten or are destroyed. The tests move from one thread to eight competing
 * ones, then to a limit read from an environment variable, the warning built out of noted
 * refusals, and the budgets reached through free functions. Those last ones are shared across the
 * process, while the other tests build their own.
 */
#include "core/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(ByteBudget, ReservesUpToItsLimitAndTakesBackWhatGoes) {
    ByteBudget budget("test bytes", 100);
    auto sixty = budget.reserve(60);
    ASSERT_TRUE(sixty);
    // A refused request must leave the total at 60, or the 40 asked for next would not fit.
    EXPECT_FALSE(budget.reserve(41)) << "61 + 60 pass the limit";
    auto forty = budget.reserve(40);
    ASSERT_TRUE(forty);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_FALSE(budget.reserve(1));
    // Zero bytes fit even a full budget, since 100 + 0 does not pass 100. An empty result
    // therefore means refusal, not a size of zero.
    EXPECT_TRUE(budget.reserve(0));

    // Going from 60 to 10 returns 50 at once, so 10 + 40 stay held.
    sixty->shrink_to(10);
    EXPECT_EQ(budget.held(), 50u);
    sixty->shrink_to(30);  // growing is no shrink: nothing changes
    EXPECT_EQ(sixty->bytes(), 10u);
    ByteReservation moved = std::move(*forty);
    EXPECT_EQ(forty->bytes(), 0u);
    forty.reset();
    EXPECT_EQ(budget.held(), 50u) << "the moved-from reservation gives back nothing";
    // Assigning over a live reservation has to release its 40 bytes first: 50 - 40 leaves 10.
    moved = ByteReservation();
    EXPECT_EQ(budget.held(), 10u);
    sixty.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_FALSE(budget.reserve(101));
}

TEST(ByteBudget, NeverHoldsMoreThanItsLimitWhateverTheThreads) {
    ByteBudget budget("test bytes", 1000);
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // budget is the one thing they contend for.
    std::vector<std::vector<ByteReservation>> held(8);
    for (size_t t = 0; t < held.size(); ++t)
        threads.emplace_back([&, t] {
            // 8 threads x 1000 tries x 7 bytes ask for 56000, far past 1000, and nothing is
            // released meanwhile, so the budget must fill up.
            for (int i = 0; i < 1000; ++i)
                if (auto r = budget.reserve(7)) held[t].push_back(std::move(*r));
        });
    for (auto& t : threads) t.join();
    size_t count = 0;
    for (const auto& h : held) count += h.size();
    // 1000 / 7 rounds down to 142 reservations, or 994 bytes; the 6 left over are too few for
    // another.
    EXPECT_EQ(count, 1000u / 7);
    EXPECT_EQ(budget.held(), count * 7);
    held.clear();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, TheLimitComesFromItsVariableWhenThatIsAPositiveNumber) {
    struct Case { const char* value; uint64_t limit; };
    // A limit of 100 marks the fallback passed to the constructor. The whole value has to be a
    // number above zero: trailing letters, a sign or a leading space reject it.
    const Case cases[] = {{"4096", 4096}, {"0", 100}, {"-5", 100}, {"12k", 100}, {"", 100}, {" 7", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("QUORVANE_TEST_MEMORY_BYTES", c.value, 1);
        // The capture must exist before the budget, because the constructor is what logs the
        // warning.
        test::LogCapture logs;
        ByteBudget budget("test bytes", 100, "QUORVANE_TEST_MEMORY_BYTES");
        EXPECT_EQ(budget.limit(), c.limit);
        EXPECT_EQ(logs.count("is not a positive number of bytes; ignored"), c.limit == 100 ? 1u : 0u) << logs.all();
    }
    unsetenv("QUORVANE_TEST_MEMORY_BYTES");
    EXPECT_EQ(ByteBudget("test bytes", 100, "QUORVANE_TEST_MEMORY_BYTES").limit(), 100u);
}

TEST(ByteBudget, RefusalsOfAFrameBecomeOneWarningNamingTheBudget) {
    ByteBudget budget("decoded things", 100);
    auto held = budget.reserve(90);
    EXPECT_EQ(budget.refusal(20), "decoded things hold 90 bytes, and 20 more would pass the limit of 100");
    test::LogCapture logs;
    budget.report_refusals("runtime::test");
    EXPECT_TRUE(logs.lines().empty()) << "no refusal, no line";
    // Three notes fold into one line: the first text is kept and the other 3 - 1 = 2 are only
    // counted.
    for (int i = 0; i < 3; ++i) budget.note_refusal(fmt::format("thing {} refused: {}", i, budget.refusal(20)));
    budget.report_refusals("runtime::test");
    // The report before this one cleared the tally, so this prints nothing and "thing 9" later
    // starts afresh without a count.
    budget.report_refusals("runtime::test");
    budget.note_refusal("thing 9 refused");
    budget.report_refusals("runtime::test");
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"WARN runtime::test thing 0 refused: decoded things hold 90 bytes, and 20 more "
                                        "would pass the limit of 100 (and 2 more refused since the last frame)",
                                        "WARN runtime::test thing 9 refused"}));
}

TEST(MemoryBudgets, EachKindHasItsOwnTotal) {
    EXPECT_EQ(max_font_bytes, 512ull << 20);
    EXPECT_EQ(max_texture_bytes, 2048ull << 20);
    EXPECT_EQ(max_sound_bytes, 1024ull << 20);
    EXPECT_EQ(font_budget().name(), "loaded fonts");
    EXPECT_EQ(texture_budget().name(), "decoded textures");
    EXPECT_EQ(sound_budget().name(), "decoded sounds");
    // Kept in a variable so the 1000 bytes are still held while the other two totals are read.
    auto texture = texture_budget().reserve(1000);
    ASSERT_TRUE(texture);
    EXPECT_EQ(sound_budget().held() + font_budget().held(), 0u);
}

}  // namespace
}  // namespace quorvane::core
