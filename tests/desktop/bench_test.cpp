/*
 * Checks how the bench reads its command line, runs frames until textures settle and writes its
 * measurements as CSV. Option cases pass through parse, which builds a whole argument list, and
 * compare either the exact error text or the resulting values. Settling cases hand settle_assets
 * the callbacks of a FakeSettle, whose queue script decides from the frame number and the look
 * number what is still loading. Its clock moves by the length of each requested sleep, so a wait
 * of a minute takes no real time and frame and wait counts come out exact.
 */
#include "desktop/bench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::desktop {
namespace {

using namespace std::chrono_literals;

// Puts the program name and --bench in front, so the cases list just the arguments under test.
Result<BenchOptions> parse(std::vector<std::string> rest) {
    std::vector<std::string> args = {"quorvane", "--bench"};
    args.insert(args.end(), rest.begin(), rest.end());
    return parse_bench_options(args);
}

TEST(ParseBenchOptions, GateNeedsStrictOrLoose) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The last two cases depend on a combination. Interval 0 is refused here because --screenshot
    // is given, and 4294967295 + 1 would wrap to 0 in 32 bits, so the message shows that the sum
    // is taken in a wider type.
    const Case cases[] = {
        {{"--gate"}, "--gate: expected `strict` or `loose`, got nothing"},
        {{"--frames", "5", "--gate"}, "--gate: expected `strict` or `loose`, got nothing"},
        {{"--gate", "fast"}, "--gate: expected `strict` or `loose`, got 'fast'"},
        {{"--gate", "Strict"}, "--gate: expected `strict` or `loose`, got 'Strict'"},
        {{"--screenshot", "shots", "--screenshot-interval", "0"}, "--screenshot-interval must be at least 1"},
        {{"--warmup", "4294967295", "--frames", "1"}, "--warmup and --frames add up to 4294967296 frames; the limit is 1000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto options = parse(c.args);
        ASSERT_FALSE(options.ok());
        EXPECT_EQ(options.error().message(), c.error);
    }
}

TEST(ParseBenchOptions, ReadsEachFlagsValue) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        uint32_t frames, warmup, interval;
        BenchGate gate;
    };
    // A flag takes the next argument as its value even if that is another flag: in `--frames
    // --warmup 5`, --frames takes `--warmup`, which is no number, so frames stays 600, and the 5
    // left over is skipped, so warmup stays 60.
    const Case cases[] = {
        {"defaults", {}, 600, 60, 100, BenchGate::Loose},
        {"numbers", {"--frames", "20", "--warmup", "2", "--screenshot-interval", "10"}, 20, 2, 10, BenchGate::Loose},
        {"not a number keeps the default", {"--frames", "abc", "--warmup", "-1", "--screenshot-interval", "1x"}, 600, 60, 100,
         BenchGate::Loose},
        {"the last repeat wins", {"--frames", "5", "--gate", "strict", "--frames", "7", "--gate", "loose"}, 7, 60, 100,
         BenchGate::Loose},
        {"strict", {"--gate", "strict"}, 600, 60, 100, BenchGate::Strict},
        {"a value is taken whatever it is", {"--frames", "--warmup", "5"}, 600, 60, 100, BenchGate::Loose},
        {"a flag last is ignored", {"--warmup", "3", "--frames"}, 600, 3, 100, BenchGate::Loose},
        {"interval 0 without screenshots", {"--screenshot-interval", "0"}, 600, 60, 0, BenchGate::Loose},
        {"unknown arguments are skipped", {"--headless", "--size", "320x200", "--frames", "9"}, 9, 60, 100,
         BenchGate::Loose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = parse(c.args);
        ASSERT_TRUE(options.ok()) << options.error().message();
        EXPECT_EQ(options->frames, c.frames);
        EXPECT_EQ(options->warmup, c.warmup);
        EXPECT_EQ(options->screenshot_interval, c.interval);
        EXPECT_EQ(options->gate, c.gate);
    }
    auto paths = parse({"--save", "b.json", "--baseline", "a.json", "--screenshot", "shots", "--save", "c.json"});
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->save, "c.json");
    EXPECT_EQ(paths->baseline, "a.json");
    EXPECT_EQ(paths->screenshot, "shots");
    // A path flag without a value leaves the path unset, while --gate without one is an error.
    EXPECT_EQ(parse({"--save"})->save, std::nullopt);
}

// A clock that moves only when settling sleeps, and a texture queue that answers from a script.
class FakeSettle {
public:
    explicit FakeSettle(std::function<shell::QueuedTextures(uint32_t frame, uint32_t look)> queue)
        : m_queue(std::move(queue)) {}

    // The callbacks hold this, so the fake must outlive them. Their order is clock, frame, queue,
    // sleep.
    SettleCalls calls() {
        return {
            [this] { return m_now; },
            [this]() -> Result<void> {
                ++m_frames;
                // Looks count from 0 again in each frame, so a script can say how the queue
                // changes while one frame waits.
                m_look = 0;
                if (m_fail_at && m_frames == *m_fail_at) return Error::msg("guest update trapped");
                return ok();
            },
            [this] { return m_queue(m_frames, m_look++); },
            [this](std::chrono::milliseconds wait) {
                m_sleeps.push_back(wait);
                m_now += wait;
            },
        };
    }
    // Number of the frame, counted from 1, that returns an error; unset lets them all succeed.
    std::optional<uint32_t> m_fail_at;
    BenchClock::time_point m_now{};
    uint32_t m_frames = 0;
    uint32_t m_look = 0;  // looks at the queue since the last frame
    std::vector<std::chrono::milliseconds> m_sleeps;

private:
    std::function<shell::QueuedTextures(uint32_t, uint32_t)> m_queue;
};

TEST(SettleAssets, TwoIdleFramesEndAPass) {
    FakeSettle fake([](uint32_t, uint32_t) { return shell::QueuedTextures{}; });
    auto counts = settle_assets(fake.calls());
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->pass_frames[0], 2u);
    EXPECT_EQ(counts->pass_frames[1], 2u);
    // Settling makes two rounds, each a pass that ends on two idle frames and then 600 more
    // frames.
    EXPECT_EQ(counts->frames, 2u + 600u + 2u + 600u);
    EXPECT_TRUE(fake.m_sleeps.empty());
}

// Idle frames must be consecutive: frame 4 cancels the idle frame 3, so the pass ends at frame 6.
TEST(SettleAssets, AnIdleFrameAfterABusyOneDoesNotEndThePass) {
    // Frames 1 and 2 busy with textures waiting to be applied, 3 idle, 4 busy, 5 and 6 idle.
    FakeSettle fake([](uint32_t frame, uint32_t) {
        if (frame == 1 || frame == 2 || frame == 4) return shell::QueuedTextures{0, 1};
        return shell::QueuedTextures{};
    });
    auto counts = settle_assets(fake.calls());
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->pass_frames[0], 6u);
    EXPECT_EQ(counts->pass_frames[1], 2u);
}

TEST(SettleAssets, LoadingWithNothingWaitingWaitsInTwoMillisecondSteps) {
    // The first frame finds a load in flight; the decode lands after the fifth look.
    FakeSettle fake([](uint32_t frame, uint32_t look) {
        // Looks 0 to 4 see a load in flight and nothing to apply, which costs five sleeps, or 10
        // ms; look 5 finds a texture ready and ends the wait.
        if (frame == 1) return look < 5 ? shell::QueuedTextures{1, 0} : shell::QueuedTextures{0, 1};
        return shell::QueuedTextures{};
    });
    auto counts = settle_assets(fake.calls());
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->waits, 5u);
    EXPECT_EQ(fake.m_sleeps, std::vector<std::chrono::milliseconds>(5, 2ms));
    EXPECT_EQ(fake.m_now, BenchClock::time_point{} + 10ms);
    EXPECT_EQ(counts->pass_frames[0], 3u);  // the busy frame, then two idle ones
}

// A wait also ends when the queue empties, here at look 3 after three sleeps. Frame 1 still counts
// as busy, so two idle frames must follow it.
TEST(SettleAssets, ALoadThatEndsWithoutAResultStopsTheWait) {
    FakeSettle fake([](uint32_t frame, uint32_t look) {
        if (frame == 1 && look < 3) return shell::QueuedTextures{1, 0};
        return shell::QueuedTextures{};
    });
    auto counts = settle_assets(fake.calls());
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->waits, 3u);
    EXPECT_EQ(counts->pass_frames[0], 3u);
}

TEST(SettleAssets, TexturesThatNeverFinishStopAtTheDeadline) {
    FakeSettle fake([](uint32_t, uint32_t) { return shell::QueuedTextures{1, 0}; });
    auto counts = settle_assets(fake.calls());
    ASSERT_TRUE(counts.ok());
    // One frame waits out the whole minute; the second round's pass finds it gone.
    EXPECT_EQ(counts->pass_frames[0], 1u);
    EXPECT_EQ(counts->pass_frames[1], 0u);
    EXPECT_EQ(counts->frames, 1u + 2u * 600u);
    EXPECT_EQ(fake.m_now, BenchClock::time_point{} + 60s);
    // 60,000 ms in steps of 2 ms.
    EXPECT_EQ(counts->waits, 30'000u);
}

// A texture ready to apply means no sleep, even with three loads in flight. The clock stands
// still, so the limit of 1200 frames ends each pass: 2 * (1200 + 600) = 3600.
TEST(SettleAssets, BusyFramesRunAtMostTheirPass) {
    FakeSettle fake([](uint32_t, uint32_t) { return shell::QueuedTextures{3, 1}; });
    auto counts = settle_assets(fake.calls());
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->pass_frames[0], 1200u);
    EXPECT_EQ(counts->pass_frames[1], 1200u);
    EXPECT_EQ(counts->frames, 3600u);
    EXPECT_TRUE(fake.m_sleeps.empty());
}

TEST(SettleAssets, AFrameErrorEndsSettling) {
    // Frame 1 fails in the first pass, 100 in the 600 frames after it (3 to 602), and 1000 in
    // those after the second pass (605 to 1204).
    for (uint32_t fail_at : {1u, 100u, 1000u}) {
        SCOPED_TRACE(fail_at);
        FakeSettle fake([](uint32_t, uint32_t) { return shell::QueuedTextures{}; });
        fake.m_fail_at = fail_at;
        auto counts = settle_assets(fake.calls());
        ASSERT_FALSE(counts.ok());
        EXPECT_EQ(counts.error().message(), "guest update trapped");
        EXPECT_EQ(fake.m_frames, fail_at);
    }
}

TEST(BenchFramesCsv, WritesMeasuredFramesWithEmptyCellsForAbsentValues) {
    std::vector<BenchSample> samples(3);
    for (uint32_t i = 0; i < 3; ++i) {
        samples[i].frame = i;
        samples[i].update_us = 10 + i;
        samples[i].render_us = 20;
        samples[i].total_us = 30 + i;
        samples[i].guest_mem_bytes = 65536;
        samples[i].op_count = 4;
    }
    // Just the last sample has these four values, so the row for frame 1 must hold four empty
    // cells to keep its columns in line.
    samples[2].gpu_nanos = 900;
    samples[2].gpu_seq = 3;
    samples[2].gpu_bytes = 4096;
    samples[2].cpu_bytes = 8192;
    EXPECT_EQ(bench_frames_csv(samples, 1),
              "frame,update_us,render_us,total_us,gpu_nanos,gpu_seq,gpu_bytes,cpu_bytes,guest_mem_bytes,op_count\n"
              "1,11,20,31,,,,,65536,4\n"
              "2,12,20,32,900,3,4096,8192,65536,4\n");
    // Skipping as many samples as there are leaves the header alone.
    EXPECT_EQ(bench_frames_csv(samples, 3),
              "frame,update_us,render_us,total_us,gpu_nanos,gpu_seq,gpu_bytes,cpu_bytes,guest_mem_bytes,op_count\n");
}

}  // namespace
}  // namespace quorvane::desktop
