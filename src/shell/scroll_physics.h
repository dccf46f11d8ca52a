#pragma once
#include <cstdint>
#include <deque>

// Touch drags scroll the games menu and, released while moving, leave it coasting until friction
// stops it (a fling). The tracker keeps a drag's recent samples and turns them into a release
// velocity; the menu advances the coasting once per update. Mouse drags never fling. Frame thread.
namespace quorvane::shell {

constexpr int64_t scroll_window_us = 100'000;        // samples older than this do not shape a fling
constexpr int64_t scroll_still_us = 50'000;          // a finger resting this long before lifting: no fling
constexpr float fling_threshold_px_per_ms = 0.1f;    // slower releases do not coast
constexpr float max_fling_px_per_ms = 8.0f;
constexpr float fling_decay_per_ms = -0.0020019768f; // ln 0.998 in f32: the speed keeps 99.8% per ms
constexpr float fling_stop_px_per_ms = 0.02f;

struct ScrollSample {
    int64_t time_us = 0;
    float y = 0.0f;  // pointer y, logical pixels
};

struct ScrollTracker {
    std::deque<ScrollSample> samples;  // oldest first
    // Logical pixels per millisecond; positive moves the content up (the scroll offset grows).
    float velocity = 0.0f;
};

// A press begins: stops any fling and starts a fresh drag at (now, y). True when a fling ran.
bool begin_scroll_tracking(ScrollTracker&, int64_t now_us, float y);
// One frame of a touch drag. Keeps at least two samples; the oldest kept may lie just before
// the window.
void push_scroll_sample(ScrollTracker&, int64_t now_us, float y);
// The press ends: sets and returns the fling velocity (0 for no fling) and empties the samples.
float fling_velocity(ScrollTracker&, int64_t now_us, bool was_drag);
// One coasting step over `dt_ms`: the new scroll offset (the caller clamps it). Reaching either
// end stops the fling at once.
float advance_fling(ScrollTracker&, float scroll, float dt_ms, float max_scroll);
void stop_fling(ScrollTracker&);

}  // namespace quorvane::shell
