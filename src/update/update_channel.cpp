#include "update/update_channel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/locked_slot.h"
#include "core/log.h"
#include "core/thread.h"
#include "update/app_info.h"
#include "update/install_lock.h"
#include "update/install_plan.h"
#include "update/package_download.h"
#include "update/update_profile.h"

namespace quorvane::update {
namespace {

constexpr std::string_view log_target = "runtime::update_check";

// The channel's state is never destroyed: the update threads are not joined, and one may still
// set a notice while the process runs its static destructors.
struct Channel {
    core::LockedSlot<std::string> notice;
    core::LockedSlot<UpdateOffer> offer;
    std::atomic<uint32_t> offered_code{0};
    std::atomic<uint32_t> staged_code{0};
    std::atomic<bool> install_on_exit{false};
    // Raised before a download thread is spawned, lowered when it ends or could not start, so
    // two downloads (and two stagings) of one offer never run at once.
    std::atomic<bool> download_running{false};

    std::mutex threads_mutex;
    std::condition_variable threads_done;
    size_t threads_running = 0;  // guarded by threads_mutex
    std::atomic<bool> stop{false};
};

Channel& channel() {
    static Channel* c = new Channel();
    return *c;
}

void run_update_download_with_defaults(const UpdateOffer& offer) { run_update_download(offer); }

}  // namespace

void set_update_status_text(std::string notice) { channel().notice.set(std::move(notice)); }

std::optional<std::string> take_update_status_text() { return channel().notice.take(); }

void set_update_offer(UpdateOffer offer) { channel().offer.set(std::move(offer)); }

std::optional<UpdateOffer> update_offer() { return channel().offer.get(); }

uint32_t offered_version_code() { return channel().offered_code.load(); }
void set_offered_version_code(uint32_t code) { channel().offered_code.store(code); }
uint32_t staged_version_code() { return channel().staged_code.load(); }
void set_staged_version_code(uint32_t code) { channel().staged_code.store(code); }
bool install_on_exit() { return channel().install_on_exit.load(); }

std::string update_error_text(UpdateError kind) {
    const std::string_view name = current_update_profile().display_name;
    switch (kind) {
        case UpdateError::NotInstalled: return fmt::format("this copy is not an installed {} package", name);
        case UpdateError::CannotReplaceItself: return fmt::format("{} cannot replace itself where it is installed", name);
        case UpdateError::NoAppInPackage: return fmt::format("the downloaded package did not hold a {} app", name);
        case UpdateError::SwapFailed: return "the swap did not go through, so nothing was changed";
    }
    return "the update failed";
}

void start_update_download() { start_update_download_with(run_update_download_with_defaults); }

void start_update_download_with(const std::function<void(const UpdateOffer&)>& run) {
    std::optional<UpdateOffer> offer = update_offer();
    if (!offer) return;
    Channel& c = channel();
    bool idle = false;
    if (!c.download_running.compare_exchange_strong(idle, true)) {
        log::debug(log_target, "{}", download_running_text);
        return;
    }
    set_update_status_text(fmt::format("downloading|{}|", offer->version_name));
    set_update_state(Downloading{0, offer->bytes});
    auto spawned = spawn_update_thread("quorvane-update-download", [offer = std::move(*offer), run] {
        // Lowered however the download ends, an exception included: a guard left raised would
        // turn every later request away.
        struct LowerWhenDone {
            ~LowerWhenDone() { channel().download_running.store(false); }
        } lower;
        run(offer);
    });
    // A thread that never started leaves the state at nothing received, and the next request
    // may try again.
    if (!spawned) c.download_running.store(false);
}

void restart_into_staged() {
    std::optional<StagedUpdate> staged = staged_update();
    if (!staged) {
        log::debug(log_target, "{}", nothing_staged_text);
        return;
    }
    set_update_status_text(fmt::format("installing|{}|", staged->version_name));
    channel().install_on_exit.store(true);
}

Result<void> spawn_update_thread(std::string name, std::function<void()> body) {
    Channel& c = channel();
    {
        std::lock_guard lock(c.threads_mutex);
        ++c.threads_running;
    }
    auto finished = [&c] {
        {
            std::lock_guard lock(c.threads_mutex);
            --c.threads_running;
        }
        c.threads_done.notify_all();
    };
    auto thread = core::spawn_thread(std::move(name), [body = std::move(body), finished] {
        // Counted down however the body ends.
        struct Done {
            decltype(finished) call;
            ~Done() { call(); }
        } done{finished};
        body();
    });
    if (!thread) {
        finished();
        return std::move(thread).error();
    }
    thread->detach();
    return ok();
}

const std::atomic<bool>& update_stop_flag() { return channel().stop; }

bool wait_for_update_threads(std::chrono::milliseconds limit) {
    Channel& c = channel();
    std::unique_lock lock(c.threads_mutex);
    return c.threads_done.wait_for(lock, limit, [&c] { return c.threads_running == 0; });
}

void raise_update_stop_flag() { channel().stop.store(true); }

bool stop_update_threads(std::chrono::milliseconds limit) {
    raise_update_stop_flag();
    return wait_for_update_threads(limit);
}

void reset_update_channel() {
    Channel& c = channel();
    c.notice.take();
    c.offer.take();
    c.offered_code.store(0);
    c.staged_code.store(0);
    c.install_on_exit.store(false);
    c.download_running.store(false);
    c.stop.store(false);
    take_staged_update();
    release_install_lock();
}

}  // namespace quorvane::update
