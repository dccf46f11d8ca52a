#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace quorvane::shell {

// What one frame cost; absent values are stored as 0.
struct FrameSample {
    uint64_t work_us = 0;
    uint64_t gpu_time_ns = 0;
    uint64_t gpu_bytes = 0;
    uint64_t cpu_bytes = 0;
    std::chrono::steady_clock::time_point at;
    uint64_t frame = 0;  // the renderer's number of the frame the step drew; 0 when it drew none
};

// The samples of the last 20 seconds, oldest first, and the highest GPU estimate ever seen.
struct FrameStats {
    std::deque<FrameSample> samples;
    uint64_t peak_gpu_bytes = 0;
    uint64_t last_frame = 0;    // the newest frame number recorded
    uint64_t gpu_seq_seen = 0;  // the newest GPU sample recorded
};

struct FrameStatsLine {
    std::string text;      // the perf text the guests read through perf_stats
    float budget = 0.0f;   // min(work / 16,667 µs, 1)
};

// `frame`, when not 0, is the number of the frame the step drew; its GPU time, read back frames
// later, arrives through record_gpu_sample.
void record_frame_sample(FrameStats&, uint64_t work_us, uint64_t gpu_time_ns, uint64_t gpu_bytes,
                         uint64_t cpu_bytes, std::chrono::steady_clock::time_point now, uint64_t frame = 0);
// Gives the frame numbered `frame` its GPU time. A frame no longer kept is ignored.
void record_gpu_sample(FrameStats&, uint64_t frame, uint64_t gpu_time_ns);
FrameStatsLine frame_stats_line(const FrameStats&, std::chrono::steady_clock::time_point now);

inline FrameStatsLine frame_stats_line(const FrameStats& stats) {
    return frame_stats_line(stats, std::chrono::steady_clock::now());
}

}  // namespace quorvane::shell
