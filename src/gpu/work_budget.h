#pragma once
#include <chrono>

// Drawing time of costly glyphs shared out over the seconds: it refills at `per_second` a
// second, up to one second's worth, and work that overruns it holds the next work back for at
// most a second. A frame full of costly glyphs draws what the time allows and leaves the rest
// to later frames. Frame thread only.
namespace quorvane::gpu {

class WorkBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit WorkBudget(std::chrono::milliseconds per_second);

    // Refills by the time gone since the last call; whether any time is left to start work.
    bool has_time();
    // Takes what one piece of work took, begun with time left.
    void spend(Clock::duration took);

private:
    std::chrono::milliseconds m_per_second;
    Clock::duration m_left;
    Clock::time_point m_refilled;
};

}  // namespace quorvane::gpu
