/*
 * Checks the values a frame is built from: how much time passed, how far the console has slid, and
 * which draw records are shown. The functions are called directly with small inputs, and rect(x)
 * makes records that differ in x alone, so comparing lists shows which record went where.
 */
#include "host/frame_merge.h"

#include "support/test_support.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

gpu::DrawOp rect(float x) {
    gpu::draw::Rect r{};
    r.x = x;
    return r;
}

TEST(AdvanceFrameClock, WallClockStartsAtOneSixtiethAndMeasures) {
    FrameClock clock;
    auto t0 = Clock::time_point(100s);
    // With no earlier reading to subtract, the first call returns 1,000,000 / 60 rounded, 16,667
    // µs.
    EXPECT_EQ(advance_frame_clock(clock, t0), 16'667u);
    EXPECT_EQ(advance_frame_clock(clock, t0 + 2500us), 2500u);
    EXPECT_EQ(advance_frame_clock(clock, t0 + 2400us), 0u);  // never negative
    EXPECT_EQ(clock.frame_delta_us, 0u);
}

TEST(AdvanceFrameClock, PinnedClockStepsAndHolds) {
    FrameClock clock{.pinned = true, .virtual_time_us = 1000, .step_us = 10'000};
    for (int i = 0; i < 10; ++i) advance_frame_clock(clock, Clock::now());
    // Ten steps of 10,000 on top of 1,000 give 101,000.
    EXPECT_EQ(clock.virtual_time_us, 101'000);
    clock.held = 3;
    EXPECT_EQ(advance_frame_clock(clock, Clock::now()), 0u);
    EXPECT_EQ(clock.virtual_time_us, 101'000);
}

TEST(AdvanceConsoleSlide, ReachesTheTargetOnTheTwelfthFrame) {
    float slide = 0.0f;
    int frames = 0;
    // At 0.09 a frame eleven steps reach 0.99, so the twelfth must land exactly on 1.0; the cap of
    // 100 ends the loop if it never does.
    while (slide != 1.0f && frames < 100) {
        slide = advance_console_slide(slide, 1.0f);
        ++frames;
    }
    EXPECT_EQ(frames, 12);
    EXPECT_FLOAT_EQ(advance_console_slide(0.0f, 1.0f), 0.09f);
    EXPECT_FLOAT_EQ(advance_console_slide(0.05f, 0.0f), 0.0f);
    // A NaN position goes straight to the target, since adding a step to NaN only gives NaN again.
    EXPECT_FLOAT_EQ(advance_console_slide(NAN, 1.0f), 1.0f);
}

TEST(TakeModRecords, ReplacesReplaysOrClears) {
    std::vector<gpu::DrawOp> retained{rect(1)};
    auto frame = take_mod_records({rect(2)}, false, retained);
    EXPECT_EQ(frame, std::vector<gpu::DrawOp>{rect(2)});
    EXPECT_EQ(retained, std::vector<gpu::DrawOp>{rect(2)});

    // True with no new records replays the retained ones; false empties them.
    frame = take_mod_records({}, true, retained);
    EXPECT_EQ(frame, std::vector<gpu::DrawOp>{rect(2)});
    EXPECT_EQ(retained.size(), 1u);

    frame = take_mod_records({}, false, retained);
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(retained.empty());
}

TEST(MergeFrameRecords, LayerBreakOnlyBetweenTwoNonEmptySides) {
    EXPECT_EQ(merge_frame_records({}, {rect(1)}), std::vector<gpu::DrawOp>{rect(1)});
    EXPECT_EQ(merge_frame_records({rect(1)}, {}), std::vector<gpu::DrawOp>{rect(1)});
    auto merged = merge_frame_records({rect(1)}, {rect(2), rect(3)});
    ASSERT_EQ(merged.size(), 4u);
    // The shell's records are a part of their own: the planner starts them afresh.
    EXPECT_EQ(merged[1], gpu::DrawOp(gpu::draw::LayerBreak{.piece = true}));
    EXPECT_EQ(merged[3], rect(3));
}

}  // namespace
}  // namespace quorvane::host
