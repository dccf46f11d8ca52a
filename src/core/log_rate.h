#pragma once
// A warning that frames repeat frame after frame (a budget passed, a handle with nothing behind
// it) is said at most once an interval, whatever the frames' rate and however many instances a
// frame has; the next one that is said tells how many were held back. Owner's thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::core {

constexpr std::chrono::seconds repeated_warning_interval{1};

class LogRate {
public:
    explicit LogRate(std::chrono::steady_clock::duration interval = repeated_warning_interval) : m_interval(interval) {}

    // Whether the warning is said at `now`. A clock that went backwards says it again.
    bool allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        if (m_last && now >= *m_last && now - *m_last < m_interval) {
            ++m_pending;
            return false;
        }
        m_last = now;
        m_held_back = std::exchange(m_pending, 0);
        return true;
    }
    // The warnings not said between the last one allowed and the one before it.
    uint64_t held_back() const { return m_held_back; }
    // For the end of the line said: how many were held back before it; empty when none was.
    std::string held_back_note() const {
        return m_held_back == 0 ? std::string() : " (" + std::to_string(m_held_back) + " more like it held back)";
    }

private:
    std::chrono::steady_clock::duration m_interval;
    std::optional<std::chrono::steady_clock::time_point> m_last;
    uint64_t m_pending = 0;
    uint64_t m_held_back = 0;
};

}  // namespace quorvane::core
