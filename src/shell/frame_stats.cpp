/*
 * Keeps a sliding record of frame costs and turns it into one line of text and a budget fraction.
 * Each step appends a sample whose GPU time is usually still unknown; record_gpu_sample later
 * finds that sample by its frame number and fills the time in. frame_stats_line only reads the
 * record, taking averages and peaks over windows that end at the time it is given. Samples must be
 * appended in time order, since old ones are dropped from the front only.
 */
#include "shell/frame_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorvane::shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest window: the work and memory windows must fit inside it, or their samples would be
// gone before they are read.
constexpr auto kept_window = 20s;
constexpr auto work_window = 5s;
constexpr auto memory_window = 10s;
constexpr double frame_budget_us = 16'667.0;
constexpr double bytes_per_mb = 1'048'576.0;

// True when the sample falls inside the window that ends at `now`. A window reaching back before
// the clock's origin counts every sample.
bool within(const FrameSample& s, Clock::time_point now, Clock::duration window) {
    if (now.time_since_epoch() < window) return true;
    return s.at >= now - window;
}

// Compares at the one decimal the text prints: 12.31 and 12.34 both round to 123 tenths and count
// as equal, while 12.36 gives 124.
bool differs(double a, double b) { return std::llround(a * 10) != std::llround(b * 10); }

}  // namespace

void record_frame_sample(FrameStats& stats, uint64_t work_us, uint64_t gpu_time_ns, uint64_t gpu_bytes,
                         uint64_t cpu_bytes, Clock::time_point now, uint64_t frame) {
    // A step that drew nothing passes 0, which must not be mistaken for a restarted count.
    if (frame != 0 && frame < stats.last_frame) {
        // A renderer made anew numbers its frames and samples from 1 again.
        for (FrameSample& s : stats.samples) s.frame = 0;
        // Otherwise the new renderer's low sequence numbers would be passed over as already seen.
        stats.gpu_seq_seen = 0;
    }
    stats.samples.push_back({work_us, gpu_time_ns, gpu_bytes, cpu_bytes, now, frame});
    stats.peak_gpu_bytes = std::max(stats.peak_gpu_bytes, gpu_bytes);
    if (frame != 0) stats.last_frame = frame;
    // Until the clock has run for the whole window, no sample can be old enough to drop.
    if (now.time_since_epoch() < kept_window) return;
    while (!stats.samples.empty() && stats.samples.front().at < now - kept_window) stats.samples.pop_front();
}

void record_gpu_sample(FrameStats& stats, uint64_t frame, uint64_t gpu_time_ns) {
    // 0 marks samples without a drawn frame, so searching for it would give the time to one of
    // those.
    if (frame == 0) return;
    // Samples arrive a few frames late at most: the search from the newest end is short.
    for (auto it = stats.samples.rbegin(); it != stats.samples.rend(); ++it) {
        if (it->frame == frame) {
            it->gpu_time_ns = gpu_time_ns;
            return;
        }
        // Numbers fall towards the front, so a smaller one means the frame is not kept. Looking
        // for 8 in 7, 0, 9 passes 9, skips the 0 and stops at 7.
        if (it->frame != 0 && it->frame < frame) return;
    }
}

FrameStatsLine frame_stats_line(const FrameStats& stats, Clock::time_point now) {
    uint64_t work_sum = 0, work_count = 0, gpu_sum = 0, gpu_count = 0, peak_us = 0;
    uint64_t gpu_10s = 0, cpu_10s = 0;
    for (const auto& s : stats.samples) {
        // The peak covers every kept sample, not just the work window.
        peak_us = std::max(peak_us, s.work_us);
        if (within(s, now, work_window)) {
            work_sum += s.work_us;
            ++work_count;
            // A time of 0 is one not read back, and counting it would pull the average down.
            if (s.gpu_time_ns != 0) {
                gpu_sum += s.gpu_time_ns;
                ++gpu_count;
            }
        }
        if (within(s, now, memory_window)) {
            gpu_10s = std::max(gpu_10s, s.gpu_bytes);
            cpu_10s = std::max(cpu_10s, s.cpu_bytes);
        }
    }
    uint64_t work_us = work_count ? work_sum / work_count : 0;
    uint64_t render_ns = gpu_count ? gpu_sum / gpu_count : 0;
    // 20,000 µs of work gives about 1.2: the text shows 120%, while the returned fraction is
    // capped at 1.
    double budget = static_cast<double>(work_us) / frame_budget_us;
    double gpu = stats.samples.empty() ? 0 : static_cast<double>(stats.samples.back().gpu_bytes) / bytes_per_mb;
    double cpu = stats.samples.empty() ? 0 : static_cast<double>(stats.samples.back().cpu_bytes) / bytes_per_mb;
    double gpu_window = static_cast<double>(gpu_10s) / bytes_per_mb;
    double gpu_all = static_cast<double>(stats.peak_gpu_bytes) / bytes_per_mb;
    double cpu_window = static_cast<double>(cpu_10s) / bytes_per_mb;

    std::string text = fmt::format("work:{:.1f}ms peak:{:.1f}ms", static_cast<double>(work_us) / 1000.0,
                                   static_cast<double>(peak_us) / 1000.0);
    if (render_ns != 0) text += fmt::format(" render:{:.2f}ms", static_cast<double>(render_ns) / 1'000'000.0);
    text += fmt::format(" budget:{:.0f}% gpu:{:.1f}mb", budget * 100.0, gpu);
    if (differs(gpu_window, gpu)) text += fmt::format(" gpu_10s:{:.1f}mb", gpu_window);
    // Shown only when it adds something: with 100 MB now and 120 MB as both the window's and the
    // overall peak, gpu_10s already tells it.
    if (differs(gpu_all, gpu_window) && differs(gpu_all, gpu)) text += fmt::format(" gpu_all:{:.1f}mb", gpu_all);
    text += fmt::format(" cpu:{:.1f}mb", cpu);
    if (differs(cpu_window, cpu)) text += fmt::format(" cpu_10s:{:.1f}mb", cpu_window);
    return {std::move(text), static_cast<float>(std::min(budget, 1.0))};
}

}  // namespace quorvane::shell
