#pragma once
// One thread for the Dawn work the frame thread must not wait for: checking a guest's WGSL and
// making its shader modules, which for a large shader takes seconds, on a loaded machine
// minutes. Jobs run one after the other, in the order posted.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace quorvane::gpu {

// How long dropping a worker waits for the job under way. Dawn cannot stop a compile, so one
// that outlives the wait is left running to the process's end (see device_left_working).
constexpr std::chrono::milliseconds background_exit_wait{1000};

class BackgroundWorker {
public:
    static Result<std::unique_ptr<BackgroundWorker>> start(std::string name);
    // Jobs not started yet are dropped; the one under way gets background_exit_wait to finish.
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // Any thread. The job must own (or share) everything it reads: it may run after its poster
    // has gone.
    void post(std::function<void()> job);
    // Jobs posted and not finished, the running one included.
    size_t unfinished() const;

    struct Shared;  // the queue and the thread, shared with the thread itself

private:
    BackgroundWorker() = default;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace quorvane::gpu
