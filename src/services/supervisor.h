#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "services/admission.h"
#include "services/service_options.h"

// The restart supervisor of one service: once a second it reaps ended worker threads and, under
// the service's RestartPolicy, replaces them after a growing back-off, or gives up and marks the
// service Crashed. On `stop` it joins every worker and ends.
namespace quorvane::services {

// Time for the supervisor, so that its tests run a minute of back-offs in an instant.
class SupervisorClock {
public:
    virtual ~SupervisorClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::steady_clock::duration) = 0;
};
// The steady clock and a real sleep.
SupervisorClock& system_supervisor_clock();

// Sleeps `duration` in steps of at most 100 ms; false as soon as `stop` is seen.
bool sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::steady_clock::duration, SupervisorClock&);

// A service's status behind its mutex, written by start, stop and the supervisor.
class SharedStatus {
public:
    ServiceStatus get() const;
    void set(ServiceStatus);

private:
    mutable std::mutex m_mutex;
    ServiceStatus m_status;  // guarded by m_mutex
};

// Starts worker `index`; the thread's end counts as that worker's death unless stop is set.
using SpawnWorker = std::function<Result<core::Thread>(uint32_t index)>;

struct Supervision {
    std::vector<core::Thread> workers;  // the live workers, in spawn order; next index follows them
    SpawnWorker spawn;
    std::shared_ptr<const std::atomic<bool>> stop;
    RestartPolicy policy;
    std::shared_ptr<SharedStatus> status;
    ServiceLine log;  // info lines into the service's log
    SupervisorClock* clock = &system_supervisor_clock();
};

// The supervisor thread's body; returns after every worker has been joined.
void supervise_workers(Supervision);

}  // namespace quorvane::services
