#include "gpu/background_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/log.h"
#include "core/thread.h"
#include "gpu/frame_end.h"

namespace quorvane::gpu {

// Shared with the thread, which outlives the worker when it is left running at the end.
struct BackgroundWorker::Shared {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable wake;                // the thread waits here for jobs and the stop
    std::condition_variable idle;                // the worker's destructor waits here
    std::deque<std::function<void()>> jobs;      // guarded by mutex
    bool running_job = false;                    // guarded by mutex
    bool stopping = false;                       // guarded by mutex
    core::Thread thread;                         // set once at start, then only the owner touches it
};

namespace {

void run_jobs(const std::shared_ptr<BackgroundWorker::Shared>& shared);

}  // namespace

Result<std::unique_ptr<BackgroundWorker>> BackgroundWorker::start(std::string name) {
    std::unique_ptr<BackgroundWorker> worker(new BackgroundWorker());
    worker->m_shared = std::make_shared<Shared>();
    worker->m_shared->name = name;
    worker->m_shared->thread =
        TRY(core::spawn_thread(std::move(name), [shared = worker->m_shared] { run_jobs(shared); }));
    return worker;
}

BackgroundWorker::~BackgroundWorker() {
    if (!m_shared) return;
    Shared& s = *m_shared;
    bool finished;
    {
        std::unique_lock lock(s.mutex);
        s.stopping = true;
        s.jobs.clear();
        s.wake.notify_all();
        finished = s.idle.wait_for(lock, background_exit_wait, [&] { return !s.running_job; });
    }
    if (finished) {
        s.thread.join();
        return;
    }
    log::warn("runtime::gpu", "{} is still busy after {} ms; leaving without waiting for it", s.name,
              background_exit_wait.count());
    mark_device_left_working();
    s.thread.detach();
}

void BackgroundWorker::post(std::function<void()> job) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping) return;
    m_shared->jobs.push_back(std::move(job));
    m_shared->wake.notify_one();
}

size_t BackgroundWorker::unfinished() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->jobs.size() + (m_shared->running_job ? 1 : 0);
}

namespace {

void run_jobs(const std::shared_ptr<BackgroundWorker::Shared>& shared) {
    BackgroundWorker::Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.stopping || !s.jobs.empty(); });
        if (s.stopping) break;
        std::function<void()> job = std::move(s.jobs.front());
        s.jobs.pop_front();
        s.running_job = true;
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the next job starts
        lock.lock();
        s.running_job = false;
        s.idle.notify_all();
    }
    s.running_job = false;
    s.idle.notify_all();
}

}  // namespace

}  // namespace quorvane::gpu
