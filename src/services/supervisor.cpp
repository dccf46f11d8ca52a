/*
 * Watches a service's worker threads in passes: each sleeps, joins the workers that have ended,
 * then respawns them, accepts the loss or gives up, as the policy says. Deaths are remembered by
 * time, and their number within a window decides between another respawn and a crash. The stop
 * flag cuts the waits short, and however the loop ends, the remaining workers are joined last.
 */
#include "services/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <thread>

namespace quorvane::services {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto look_interval = 1s;  // between two looks at the workers
constexpr auto stop_poll_interval = 100ms;

class SystemClock final : public SupervisorClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(Clock::duration d) override { std::this_thread::sleep_for(d); }
};

uint64_t saturating_double(uint64_t n) {
    return n > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : n * 2;
}

// Seconds as a steady-clock duration, capped so that no instant arithmetic overflows.
Clock::duration seconds_capped(uint64_t secs) {
    // 2^32 seconds is about 4.3e18 ns, under the 9.2e18 that a signed 64-bit nanosecond count can
    // hold.
    constexpr uint64_t max_secs = uint64_t{1} << 32;
    return std::chrono::seconds(std::min(secs, max_secs));
}

}  // namespace

SupervisorClock& system_supervisor_clock() {
    static SystemClock clock;
    return clock;
}

bool sleep_unless_stopped(const std::atomic<bool>& stop, Clock::duration duration, SupervisorClock& clock) {
    // One fixed deadline keeps oversleeping in a step from adding up: 250 ms runs as 100, 100 and
    // 50. A zero duration skips the loop and only reports the flag.
    const Clock::time_point deadline = clock.now() + duration;
    for (Clock::time_point now = clock.now(); now < deadline; now = clock.now()) {
        if (stop.load()) return false;
        clock.sleep_for(std::min<Clock::duration>(deadline - now, stop_poll_interval));
    }
    return !stop.load();
}

ServiceStatus SharedStatus::get() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

void SharedStatus::set(ServiceStatus status) {
    std::lock_guard lock(m_mutex);
    m_status = std::move(status);
}

void supervise_workers(Supervision s) {
    SupervisorClock& clock = *s.clock;
    const std::atomic<bool>& stop = *s.stop;
    const bool restart = s.policy.kind == RestartPolicy::Kind::Restart;
    // Doubling wraps, as the window has always been computed.
    const uint64_t window_secs = restart ? s.policy.backoff_cap_secs * 2 : 0;
    // With a cap of 10 the waits grow 1, 2, 4, 8, 10, 10; the first is one second whatever the
    // cap.
    uint64_t backoff_secs = 1;
    std::deque<Clock::time_point> deaths;
    // With four workers at the start, replacements get 4, 5 and so on; a failed spawn uses up its
    // index too.
    uint32_t next_index = static_cast<uint32_t>(s.workers.size());

    while (!stop.load() && sleep_unless_stopped(stop, look_interval, clock)) {
        uint32_t died = 0;
        for (auto it = s.workers.begin(); it != s.workers.end();) {
            if (it->finished()) {
                it->join();
                it = s.workers.erase(it);
                ++died;
            } else {
                ++it;
            }
        }
        const Clock::time_point now = clock.now();
        if (window_secs > 0) {
            // A death older than the window no longer counts. Early in the clock's life nothing
            // can be that old, so nothing is dropped.
            const Clock::duration window = seconds_capped(window_secs);
            while (!deaths.empty() && now - deaths.front() > window) deaths.pop_front();
        }
        if (died == 0) {
            // The back-off starts over only once every remembered death has left the window; one
            // quiet look is not enough.
            if (deaths.empty()) backoff_secs = 1;
            continue;
        }
        // One entry per dead worker, all with this look's time, so the deque stays oldest first
        // and expiry need only test its front.
        deaths.insert(deaths.end(), died, now);
        const uint64_t d = deaths.size();

        if (restart) {
            // With max_retries 3, two deaths in the window are respawned and the third crashes the
            // service; 0 crashes it on the first.
            if (static_cast<uint32_t>(std::min<uint64_t>(d, UINT32_MAX)) < s.policy.max_retries) {
                s.log(fmt::format("{} worker(s) died; respawning after {}s ({} death(s) in {}s window, budget {})", died,
                                  backoff_secs, d, window_secs, s.policy.max_retries));
                if (!sleep_unless_stopped(stop, seconds_capped(backoff_secs), clock)) break;
                for (uint32_t i = 0; i < died; ++i, ++next_index) {
                    auto worker = s.spawn(next_index);
                    if (worker.ok())
                        s.workers.push_back(std::move(worker).value());
                    else
                        s.log(fmt::format("respawn worker {} failed: {}", next_index, worker.error().message()));
                }
                backoff_secs = std::min(saturating_double(backoff_secs), s.policy.backoff_cap_secs);
                continue;
            }
            std::string message = fmt::format("exceeded restart budget ({} deaths in {}s window, max_retries={})", d,
                                              window_secs, s.policy.max_retries);
            s.log(fmt::format("{}; marking Crashed", message));
            // Set before the joins below, which may last until stop, so that readers see the crash
            // without waiting for the survivors.
            s.status->set(ServiceCrashed{std::move(message)});
            break;
        }

        s.log(fmt::format("{} worker(s) died; restart_policy=Never, degraded ({} alive)", died, s.workers.size()));
        // Under Never, losing some workers leaves the status as it was; only the last death marks
        // the crash.
        if (!s.workers.empty()) continue;
        std::string message = "all workers died (RestartPolicy::Never)";
        s.log(fmt::format("{}; marking Crashed", message));
        s.status->set(ServiceCrashed{std::move(message)});
        break;
    }
    // Workers still alive after a crash keep answering until stop, or until the transport goes.
    for (auto& worker : s.workers) worker.join();
}

}  // namespace quorvane::services
