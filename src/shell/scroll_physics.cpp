/*
 * Measures a touch drag and lets the content coast after it. begin_scroll_tracking opens the drag,
 * push_scroll_sample feeds it, fling_velocity closes it and leaves the release speed in the
 * tracker, and advance_fling spends that speed step by step. A velocity of exactly 0 means that no
 * fling runs.
 */
#include "shell/scroll_physics.h"

#include <algorithm>
#include <cmath>

namespace quorvane::shell {

void stop_fling(ScrollTracker& tracker) {
    tracker.velocity = 0.0f;
    tracker.samples.clear();
}

bool begin_scroll_tracking(ScrollTracker& tracker, int64_t now_us, float y) {
    const bool was_flinging = tracker.velocity != 0.0f;
    stop_fling(tracker);
    tracker.samples.push_back({now_us, y});
    return was_flinging;
}

void push_scroll_sample(ScrollTracker& tracker, int64_t now_us, float y) {
    auto& samples = tracker.samples;
    samples.push_back({now_us, y});
    while (samples.size() >= 3 && samples[1].time_us <= now_us - scroll_window_us) samples.pop_front();
}

float fling_velocity(ScrollTracker& tracker, int64_t now_us, bool was_drag) {
    const auto& samples = tracker.samples;
    float v = 0.0f;
    if (was_drag && samples.size() >= 2) {
        const size_t newest = samples.size() - 1;
        const ScrollSample& n = samples[newest];
        // The oldest sample of the final run that kept the newest y: how long the finger rested.
        size_t still = newest;
        while (still > 0 && samples[still - 1].y == n.y) --still;
        if (now_us - samples[still].time_us <= scroll_still_us) {
            // Skips samples from before the window but stops one short of the newest, so two
            // remain to measure between.
            size_t oldest = 0;
            while (oldest < newest - 1 && samples[oldest].time_us < n.time_us - scroll_window_us) ++oldest;
            const ScrollSample& o = samples[oldest];
            if (o.time_us < n.time_us) {
                const float span_ms = static_cast<float>(n.time_us - o.time_us) / 1000.0f;
                // A finger moving from y 300 to 200 in 50 ms gives 100 / 50 = 2, and the offset
                // grows.
                v = (o.y - n.y) / span_ms;
            }
        }
    }
    tracker.samples.clear();
    tracker.velocity = std::fabs(v) < fling_threshold_px_per_ms ? 0.0f
                                                                : std::clamp(v, -max_fling_px_per_ms, max_fling_px_per_ms);
    return tracker.velocity;
}

float advance_fling(ScrollTracker& tracker, float scroll, float dt_ms, float max_scroll) {
    // The negated test also turns away a NaN step.
    if (tracker.velocity == 0.0f || !(dt_ms > 0.0f)) return scroll;
    // At speed 1 over 16 ms, f is about 0.9685 and the distance about 15.75 pixels.
    const float f = std::exp(fling_decay_per_ms * dt_ms);
    // The exact distance of a speed decaying exponentially over dt.
    scroll += tracker.velocity * (f - 1.0f) / fling_decay_per_ms;
    tracker.velocity *= f;
    if (scroll <= 0.0f || scroll >= max_scroll) tracker.velocity = 0.0f;
    else if (std::fabs(tracker.velocity) < fling_stop_px_per_ms) tracker.velocity = 0.0f;
    return scroll;
}

}  // namespace quorvane::shell
