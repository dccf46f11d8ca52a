/*
 * Passes messages between the host and the running game through storage entries. A join code waits
 * in one mutex-guarded slot until the frame thread takes it and writes it out. The update pump
 * makes sure the check was started, then once in 30 calls reads the game's request, acts on it and
 * writes back the newest notice. App::version_code gates the pump: once it is reset, later calls
 * return at once.
 */
#include "shell/update_bus.h"

#include <mutex>
#include <span>
#include <utility>

#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/guest_host.h"
#include "host/host_state.h"
#include "host/storage_functions.h"
#include "shell/app.h"
#include "shell/frame.h"
#include "shell/navigation.h"
#include "update/install_plan.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";

std::mutex g_invitation_mutex;
std::optional<std::string> g_invitation;  // guarded by g_invitation_mutex

bool usable_invitation_code(std::string_view code) {
    if (code.empty() || code.size() > max_invitation_code_bytes) return false;
    // Explicit ASCII ranges keep the test independent of the locale and reject every byte of a
    // non-ASCII UTF-8 letter.
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

void set_pending_invitation(std::string_view code) {
    if (!usable_invitation_code(code)) {
        // The code is not repeated: it may be anything a link carried.
        log::warn(log_target, "dropped an invitation code that is not 1 to {} letters or digits ({} bytes)",
                  max_invitation_code_bytes, code.size());
        return;
    }
    std::lock_guard lock(g_invitation_mutex);
    g_invitation = std::string(code);
}

// Reading and emptying the slot happen under one lock, so a code is handed out once even when a
// new one arrives meanwhile.
std::optional<std::string> take_pending_invitation() {
    std::lock_guard lock(g_invitation_mutex);
    return std::exchange(g_invitation, std::nullopt);
}

void deliver_pending_invitation(App& app) {
    // Tested before the take, so a code stays pending while this is not a product app.
    if (!app.product_app) return;
    std::optional<std::string> code = take_pending_invitation();
    if (!code) return;
    // The slot is already empty here: a failed write is logged and the code is not tried again.
    if (auto written = host::write_storage_file(app.host().storage_root, invitation_entry, core::text_bytes(*code)); written)
        log::info(log_target, "Delivered invitation to the game inbox");
    else
        log::error(log_target, "Could not deliver invitation: {}", written.error().to_string());
}

void start_update_check(App& app, const UpdateCalls& calls) {
    if (!app.version_code || app.update_check_started) return;
    // Set before the call, so a start that fails is not repeated on the next frame.
    app.update_check_started = true;
    const update::UpdateCheckStart start{*app.version_code, app.host().storage_root, update::installed_copy_dir()};
    const Result<void, update::UpdateError> started =
        calls.start_check ? calls.start_check(start) : update::start_update_check(app.updates(), start);
    // Switched off: the check has said so.
    if (!started) app.version_code.reset();
}

void start_update_check(App& app) { start_update_check(app, UpdateCalls{}); }

void pump_update_bus(App& app, const UpdateCalls& calls) {
    if (!app.version_code) return;
    start_update_check(app, calls);
    // Tested again because start_update_check resets the code when the check does not start.
    if (!app.version_code) return;
    if (++app.update_pump_counter < update_pump_interval_frames) return;
    app.update_pump_counter = 0;

    host::HostState& state = app.host();
    update::UpdateService& updates = app.updates();
    const update::UpdateProfile& profile = updates.profile();
    if (std::optional<std::string> request = read_storage_file(state, profile.request_entry)) {
        const std::string_view value = core::trim_unicode(*request);
        // Cleared before acting, so a restart or the next pass does not find the same request
        // again. An entry that is blank after trimming needs no write.
        if (!value.empty()) (void)host::write_storage_file(state.storage_root, profile.request_entry, {});
        // Any other text has been cleared by now and has no further effect.
        const bool known = value == "1" || value == "2";
        if (known && !app.single_app) {
            // Any mod of the collection may write the entry; only an app updates itself.
            log::info(log_target,
                      "update request '{}' ignored: in the games collection, updates start from the games menu", value);
        } else if (value == "2") {
            calls.restart_into_staged ? calls.restart_into_staged() : updates.restart_into_staged();
        } else if (value == "1") {
            calls.start_download ? calls.start_download() : updates.start_update_download();
        }
    }
    if (std::optional<std::string> notice = calls.take_notice ? calls.take_notice() : updates.take_update_status_text()) {
        if (auto written = host::write_storage_file(state.storage_root, profile.status_entry, core::text_bytes(*notice));
            !written)
            log::warn(log_target, "Could not deliver the update notice: {}", written.error().to_string());
    }
}

void pump_update_bus(App& app) { pump_update_bus(app, UpdateCalls{}); }

}  // namespace quorvane::shell
