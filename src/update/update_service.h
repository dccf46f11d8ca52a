#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "update/app_info.h"
#include "update/file_steps.h"
#include "update/install_lock.h"
#include "update/install_plan.h"
#include "update/update_channel.h"
#include "update/update_profile.h"

// The self-update machinery of one run as one object: the channel in force, the AppInfo record,
// the pending notice for the game, the offer and the version codes, the install-at-exit flag,
// the staged copy with the installation's lock, the file steps every update move goes through,
// and the update threads, which it owns and joins.
// The App owns the run's service; tests make their own. Any thread unless noted.
namespace quorvane::update {

class UpdateService {
public:
    UpdateService();
    // Stops the update threads and joins them (see stop_update_threads).
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    UpdateProfiles& profiles();
    // The channel in force: the platform's once registered, else the product's.
    const UpdateProfile& profile() const;

    // A copy of the AppInfo record, taken under its lock.
    AppInfo app_info() const;
    void set_app_version(std::string version_name, uint32_t version_code);
    void set_app_log_path(std::optional<std::string> log_path);
    // Also stamps the time of this call, even when the state is the one already held.
    void set_update_state(UpdateState state);

    // The newest notice ("<word>|<version name>|<detail>") replaces an undelivered older one.
    void set_update_status_text(std::string notice);
    // Takes the pending notice, leaving none.
    std::optional<std::string> take_update_status_text();
    // Replaces any earlier offer; the slot keeps it, so a failed download can be tried again.
    void set_update_offer(UpdateOffer);
    std::optional<UpdateOffer> update_offer() const;
    uint32_t offered_version_code() const;
    void set_offered_version_code(uint32_t);
    uint32_t staged_version_code() const;
    void set_staged_version_code(uint32_t);
    // Set by an apply and never cleared: the window's frame loop ends the event loop once it sees it.
    bool install_on_exit() const;
    // The update check starts once per process: true for the first caller only.
    bool claim_update_check();

    // The copy waiting to be installed at exit: replaced whole, looked at (the slot keeps it), or
    // taken (the slot is left empty).
    void set_staged_update(StagedUpdate);
    std::optional<StagedUpdate> staged_update() const;
    std::optional<StagedUpdate> take_staged_update();
    // Staging and the install at exit take this, so that nothing stages once the install took
    // the staged copy.
    std::mutex& staging_mutex();
    InstallLockHolder& install_lock();
    // Staging, the install and the start's clearing take their steps through these.
    FileSteps& file_steps();

    // Downloads the offered package on the thread "quorvane-update-download". Nothing without an
    // offer; only a debug line while a download thread lives. Main thread (the pump, the menu).
    void start_update_download();
    // The same with the download's body given (tests).
    void start_update_download_with(const std::function<void(const UpdateOffer&)>& run);
    // Asks for the staged copy to be installed when the event loop ends; a debug line when
    // nothing is staged. Main thread.
    void restart_into_staged();

    // Starts an update thread, counted until its body returns and joined by
    // stop_update_threads; its body may use this service until then.
    Result<void> spawn_update_thread(std::string name, std::function<void()> body);
    // What the update threads' transfers and stagings watch; nothing lowers it.
    const std::atomic<bool>& stop_flag() const;
    void raise_stop_flag();
    // Waits at most `limit` for every update thread's body to return; false when some still run.
    bool wait_for_update_threads(std::chrono::milliseconds limit);
    // Raises the stop flag and joins every update thread: a transfer ends within a fraction of
    // a second, a staging at its next piece. Main thread.
    void stop_update_threads();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvane::update
