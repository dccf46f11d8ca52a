#include "update/update_service.h"

#include <condition_variable>
#include <utility>
#include <vector>

#include "core/locked_slot.h"
#include "core/log.h"
#include "core/thread.h"
#include "update/package_download.h"

namespace quorvane::update {
namespace {

constexpr std::string_view log_target = "runtime::update_check";
// Stopped, the threads end within a fraction of a second; one still running after this is
// named in the log before the join waits on for it.
constexpr std::chrono::milliseconds slow_stop_ms{2'000};

}  // namespace

struct UpdateService::Impl {
    UpdateProfiles profiles;

    mutable std::mutex info_mutex;
    AppInfo info;  // guarded by info_mutex

    core::LockedSlot<std::string> notice;
    core::LockedSlot<UpdateOffer> offer;
    std::atomic<uint32_t> offered_code{0};
    std::atomic<uint32_t> staged_code{0};
    std::atomic<bool> install_on_exit{false};
    std::atomic<bool> check_claimed{false};
    // Raised before a download thread is spawned, lowered when it ends or could not start, so
    // two downloads (and two stagings) of one offer never run at once.
    std::atomic<bool> download_running{false};

    core::LockedSlot<StagedUpdate> staged;
    // Held by a staging from its start until it fills `staged`, and by the install at exit while
    // it takes `staged`.
    std::mutex staging_mutex;
    InstallLockHolder install_lock;
    FileSteps file_steps;

    std::atomic<bool> stop{false};
    std::mutex threads_mutex;
    std::condition_variable threads_done;
    size_t threads_running = 0;          // guarded by threads_mutex
    std::vector<core::Thread> threads;   // guarded by threads_mutex; joined by stop_update_threads

    void thread_ended() {
        {
            std::lock_guard lock(threads_mutex);
            --threads_running;
        }
        threads_done.notify_all();
    }
};

UpdateService::UpdateService() : m_impl(std::make_unique<Impl>()) {}

UpdateService::~UpdateService() { stop_update_threads(); }

UpdateProfiles& UpdateService::profiles() { return m_impl->profiles; }

const UpdateProfile& UpdateService::profile() const { return m_impl->profiles.current(); }

AppInfo UpdateService::app_info() const {
    std::lock_guard lock(m_impl->info_mutex);
    return m_impl->info;
}

void UpdateService::set_app_version(std::string version_name, uint32_t version_code) {
    std::lock_guard lock(m_impl->info_mutex);
    m_impl->info.version_name = std::move(version_name);
    m_impl->info.version_code = version_code;
}

void UpdateService::set_app_log_path(std::optional<std::string> log_path) {
    std::lock_guard lock(m_impl->info_mutex);
    m_impl->info.log_path = std::move(log_path);
}

void UpdateService::set_update_state(UpdateState state) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_impl->info_mutex);
    m_impl->info.update_state = std::move(state);
    m_impl->info.state_since = now;
}

void UpdateService::set_update_status_text(std::string notice) { m_impl->notice.set(std::move(notice)); }

std::optional<std::string> UpdateService::take_update_status_text() { return m_impl->notice.take(); }

void UpdateService::set_update_offer(UpdateOffer offer) { m_impl->offer.set(std::move(offer)); }

std::optional<UpdateOffer> UpdateService::update_offer() const { return m_impl->offer.get(); }

uint32_t UpdateService::offered_version_code() const { return m_impl->offered_code.load(); }
void UpdateService::set_offered_version_code(uint32_t code) { m_impl->offered_code.store(code); }
uint32_t UpdateService::staged_version_code() const { return m_impl->staged_code.load(); }
void UpdateService::set_staged_version_code(uint32_t code) { m_impl->staged_code.store(code); }
bool UpdateService::install_on_exit() const { return m_impl->install_on_exit.load(); }

bool UpdateService::claim_update_check() { return !m_impl->check_claimed.exchange(true); }

void UpdateService::set_staged_update(StagedUpdate staged) { m_impl->staged.set(std::move(staged)); }

std::optional<StagedUpdate> UpdateService::staged_update() const { return m_impl->staged.get(); }

std::optional<StagedUpdate> UpdateService::take_staged_update() { return m_impl->staged.take(); }

std::mutex& UpdateService::staging_mutex() { return m_impl->staging_mutex; }

InstallLockHolder& UpdateService::install_lock() { return m_impl->install_lock; }

FileSteps& UpdateService::file_steps() { return m_impl->file_steps; }

void UpdateService::start_update_download() {
    start_update_download_with([this](const UpdateOffer& offer) { run_update_download(*this, offer); });
}

void UpdateService::start_update_download_with(const std::function<void(const UpdateOffer&)>& run) {
    std::optional<UpdateOffer> offer = update_offer();
    if (!offer) return;
    Impl& s = *m_impl;
    bool idle = false;
    if (!s.download_running.compare_exchange_strong(idle, true)) {
        log::debug(log_target, "{}", download_running_text);
        return;
    }
    set_update_status_text(fmt::format("downloading|{}|", offer->version_name));
    set_update_state(Downloading{0, offer->bytes});
    auto spawned = spawn_update_thread("quorvane-update-download", [&s, offer = std::move(*offer), run] {
        // Lowered however the download ends, an exception included: a guard left raised would
        // turn every later request away.
        struct LowerWhenDone {
            std::atomic<bool>& running;
            ~LowerWhenDone() { running.store(false); }
        } lower{s.download_running};
        run(offer);
    });
    // A thread that never started leaves the state at nothing received, and the next request
    // may try again.
    if (!spawned) s.download_running.store(false);
}

void UpdateService::restart_into_staged() {
    std::optional<StagedUpdate> staged = staged_update();
    if (!staged) {
        log::debug(log_target, "{}", nothing_staged_text);
        return;
    }
    set_update_status_text(fmt::format("installing|{}|", staged->version_name));
    m_impl->install_on_exit.store(true);
}

Result<void> UpdateService::spawn_update_thread(std::string name, std::function<void()> body) {
    Impl& s = *m_impl;
    std::lock_guard lock(s.threads_mutex);
    // Threads that have ended are joined here, so the list holds the running ones and few more.
    std::erase_if(s.threads, [](core::Thread& thread) {
        if (!thread.finished()) return false;
        thread.join();
        return true;
    });
    ++s.threads_running;
    auto thread = core::spawn_thread(std::move(name), [&s, body = std::move(body)] {
        // Counted out however the body ends.
        struct Done {
            Impl& s;
            ~Done() { s.thread_ended(); }
        } done{s};
        body();
    });
    if (!thread) {
        --s.threads_running;
        return std::move(thread).error();
    }
    s.threads.push_back(std::move(thread).value());
    return ok();
}

const std::atomic<bool>& UpdateService::stop_flag() const { return m_impl->stop; }

void UpdateService::raise_stop_flag() { m_impl->stop.store(true); }

bool UpdateService::wait_for_update_threads(std::chrono::milliseconds limit) {
    Impl& s = *m_impl;
    std::unique_lock lock(s.threads_mutex);
    return s.threads_done.wait_for(lock, limit, [&s] { return s.threads_running == 0; });
}

void UpdateService::stop_update_threads() {
    raise_stop_flag();
    if (!wait_for_update_threads(slow_stop_ms)) {
        std::vector<std::string> names;
        {
            std::lock_guard lock(m_impl->threads_mutex);
            for (const core::Thread& thread : m_impl->threads)
                if (!thread.finished()) names.push_back(thread.name());
        }
        log::warn(log_target, "update threads still running after {} ms ({}); waiting for them to end",
                  slow_stop_ms.count(), fmt::join(names, ", "));
    }
    // A thread spawned meanwhile sees the flag and ends as quickly.
    for (;;) {
        std::vector<core::Thread> threads;
        {
            std::lock_guard lock(m_impl->threads_mutex);
            threads.swap(m_impl->threads);
        }
        if (threads.empty()) return;
        for (core::Thread& thread : threads) thread.join();
    }
}

}  // namespace quorvane::update
