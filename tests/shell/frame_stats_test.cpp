/*
 * Feeds hand-made samples with chosen times into FrameStats and checks the status line, the
 * samples kept and the matching of late GPU times. record_frame_sample adds a frame and drops old
 * ones, record_gpu_sample later fills in the GPU time of a frame already recorded, and
 * frame_stats_line sums up what is left as of a given moment. Time is passed in as an argument, so
 * the windows of 5, 10 and 20 seconds are tested without waiting.
 */
#include "shell/frame_stats.h"

#include "support/test_support.h"

namespace quorvane::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t mb = 1'048'576;

TEST(FrameStatsLine, TextTable) {
    // Far enough from the clock's origin that a window reaching 20 s back does not go below zero.
    const auto t0 = Clock::time_point(1000s);
    // Times are offsets from t0. The values keep the argument order of record_frame_sample:
    // microseconds, nanoseconds, then bytes.
    struct Sample { Clock::duration at; uint64_t work_us, gpu_ns, gpu_bytes, cpu_bytes; };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        Clock::duration now;
        std::string text;
        // The fraction of a 16,667 us frame, clamped at 1. The text is not clamped: 40,000 us
        // prints 240% while this stays 1.
        float budget;
    };
    // In the render case, work averages (1000 + 3000 + 2000) / 3 = 2000 us, and the GPU mean
    // leaves out the zero: (2 + 4) / 2 = 3.00 ms. An older memory peak is printed when it is above
    // the current value. At 15 s the first sample is outside the ten-second window, so its 8 mb
    // shows as gpu_all, while its 12 mb of cpu is not shown.
    const Case cases[] = {
        {"no samples", {}, 0s, "work:0.0ms peak:0.0ms budget:0% gpu:0.0mb cpu:0.0mb", 0.0f},
        {"first frame, no gpu time", {{0s, 2500, 0, 0, 40 * mb}}, 0s,
         "work:2.5ms peak:2.5ms budget:15% gpu:0.0mb cpu:40.0mb", 2500.0f / 16667.0f},
        {"render mean of non-zero gpu times", {{0s, 1000, 0, 0, 0}, {1s, 3000, 2'000'000, 0, 0}, {2s, 2000, 4'000'000, 0, 0}}, 2s,
         "work:2.0ms peak:3.0ms render:3.00ms budget:12% gpu:0.0mb cpu:0.0mb", 2000.0f / 16667.0f},
        {"work window is 5 s, peak keeps 20 s", {{0s, 30000, 0, 0, 0}, {8s, 1000, 0, 0, 0}}, 8s,
         "work:1.0ms peak:30.0ms budget:6% gpu:0.0mb cpu:0.0mb", 1000.0f / 16667.0f},
        {"gpu memory freed shows gpu_10s then gpu_all", {{0s, 0, 0, 8 * mb, 10 * mb}, {1s, 0, 0, 2 * mb, 10 * mb}}, 1s,
         "work:0.0ms peak:0.0ms budget:0% gpu:2.0mb gpu_10s:8.0mb cpu:10.0mb", 0.0f},
        {"after ten seconds only gpu_all remains", {{0s, 0, 0, 8 * mb, 12 * mb}, {15s, 0, 0, 2 * mb, 10 * mb}}, 15s,
         "work:0.0ms peak:0.0ms budget:0% gpu:2.0mb gpu_all:8.0mb cpu:10.0mb", 0.0f},
        {"budget clamps at one", {{0s, 40000, 0, 0, 0}}, 0s, "work:40.0ms peak:40.0ms budget:240% gpu:0.0mb cpu:0.0mb", 1.0f},
        {"cpu window", {{0s, 0, 0, 0, 30 * mb}, {1s, 0, 0, 0, 20 * mb}}, 1s,
         "work:0.0ms peak:0.0ms budget:0% gpu:0.0mb cpu:20.0mb cpu_10s:30.0mb", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameStats stats;
        for (const auto& s : c.samples) record_frame_sample(stats, s.work_us, s.gpu_ns, s.gpu_bytes, s.cpu_bytes, t0 + s.at);
        auto line = frame_stats_line(stats, t0 + c.now);
        EXPECT_EQ(line.text, c.text);
        EXPECT_FLOAT_EQ(line.budget, c.budget);
    }
}

TEST(RecordFrameSample, KeepsTwentySecondsAndThePeak) {
    FrameStats stats;
    const auto t0 = Clock::time_point(1000s);
    record_frame_sample(stats, 1, 0, 50, 0, t0);
    record_frame_sample(stats, 1, 0, 10, 0, t0 + 19s);
    EXPECT_EQ(stats.samples.size(), 2u);
    // The first sample is now 21 s old and is dropped as this one is added, so the count stays at
    // 2. The peak of 50 came from that sample and must outlive it.
    record_frame_sample(stats, 1, 0, 10, 0, t0 + 21s);
    EXPECT_EQ(stats.samples.size(), 2u);
    EXPECT_EQ(stats.peak_gpu_bytes, 50u);

    FrameStats early;  // a clock that started less than 20 s ago drops nothing
    record_frame_sample(early, 1, 0, 0, 0, Clock::time_point(1s));
    record_frame_sample(early, 1, 0, 0, 0, Clock::time_point(5s));
    EXPECT_EQ(early.samples.size(), 2u);
}

TEST(RecordGpuSample, ALateSampleCountsForItsOwnFrame) {
    FrameStats stats;
    const auto t0 = Clock::time_point(1000s);
    // Frames 1 and 2 drawn, a step that drew nothing, then frame 3; the GPU times of 1 and 3
    // arrive after frame 3, that of 2 never (its readback failed).
    record_frame_sample(stats, 1000, 0, 0, 0, t0, 1);
    // The last argument is the number of the drawn frame, and 0 marks a step that drew nothing.
    record_frame_sample(stats, 1000, 0, 0, 0, t0 + 1ms, 2);
    record_frame_sample(stats, 1000, 0, 0, 0, t0 + 2ms, 0);
    record_frame_sample(stats, 1000, 0, 0, 0, t0 + 3ms, 3);
    // Frame 3 reports before frame 1, so times must be matched by number and not by order of
    // arrival.
    record_gpu_sample(stats, 3, 4'000'000);
    record_gpu_sample(stats, 1, 2'000'000);
    record_gpu_sample(stats, 7, 9'000'000);  // a frame not recorded: ignored
    ASSERT_EQ(stats.samples.size(), 4u);
    EXPECT_EQ(stats.samples[0].gpu_time_ns, 2'000'000u);
    EXPECT_EQ(stats.samples[1].gpu_time_ns, 0u);
    EXPECT_EQ(stats.samples[2].gpu_time_ns, 0u);
    EXPECT_EQ(stats.samples[3].gpu_time_ns, 4'000'000u);
    // Frames without a time are left out of the mean: (2 + 4) / 2 = 3.00 ms, not 6 / 4.
    EXPECT_NE(frame_stats_line(stats, t0 + 3ms).text.find("render:3.00ms"), std::string::npos);

    // A new renderer numbers from 1 again: its frame 1 is not the old frame 1.
    stats.gpu_seq_seen = 5;
    // Two samples now carry the number 1. Recording the restarted number clears gpu_seq_seen, and
    // the next GPU time for frame 1 must go to the newer sample, leaving samples[0] at 2,000,000.
    record_frame_sample(stats, 1000, 0, 0, 0, t0 + 4ms, 1);
    EXPECT_EQ(stats.gpu_seq_seen, 0u);
    record_gpu_sample(stats, 1, 6'000'000);
    EXPECT_EQ(stats.samples[0].gpu_time_ns, 2'000'000u);
    EXPECT_EQ(stats.samples.back().gpu_time_ns, 6'000'000u);
}

}  // namespace
}  // namespace quorvane::shell
