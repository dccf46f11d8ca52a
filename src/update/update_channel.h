#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// The shared state through which the update machinery works with the game and the user: the
// pending notice the frame pump writes for the game, the offer the check found, the version codes
// of the offer and of the staged copy, the install-at-exit flag, and the two user actions
// (download the offer, apply the staged copy). Process-wide; any thread unless noted.
namespace quorvane::update {

// The package the manifest offers this platform.
struct UpdateOffer {
    std::string platform;
    std::string url;
    std::string sha256;  // 64 lower-case hex digits
    uint64_t bytes = 0;  // the published size
    std::string version_name;
    friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// The newest notice ("<word>|<version name>|<detail>") replaces an undelivered older one.
void set_update_status_text(std::string notice);
// Takes the pending notice, leaving none.
std::optional<std::string> take_update_status_text();

// Replaces any earlier offer; the slot keeps it, so a failed download can be tried again.
void set_update_offer(UpdateOffer);
std::optional<UpdateOffer> update_offer();

uint32_t offered_version_code();
void set_offered_version_code(uint32_t);
uint32_t staged_version_code();
void set_staged_version_code(uint32_t);

// Set by an apply and never cleared: the window's frame loop ends the event loop once it sees it.
bool install_on_exit();

// Why an update could not be staged or installed.
enum class UpdateError : uint8_t { NotInstalled = 0, CannotReplaceItself = 1, NoAppInPackage = 2, SwapFailed = 4 };
// The refusal text, naming the current profile's product.
std::string update_error_text(UpdateError);

// Downloads the offered package on the thread "quorvane-update-download". Nothing without an
// offer; only a debug line while a download thread lives. Main thread (the pump, the menu).
void start_update_download();
// The same with the download's body given (tests).
void start_update_download_with(const std::function<void(const UpdateOffer&)>& run);
// Asks for the staged copy to be installed when the event loop ends; a debug line when nothing
// is staged. Main thread.
void restart_into_staged();

// Starts an update thread the process does not join, counted until its body returns; the
// threads are asked to stop by stop_update_threads.
Result<void> spawn_update_thread(std::string name, std::function<void()> body);
// What the update threads' transfers watch.
const std::atomic<bool>& update_stop_flag();
// Waits at most `limit` for every update thread to end; false when some still run.
bool wait_for_update_threads(std::chrono::milliseconds limit);
// Asks the update threads' transfers to end; nothing lowers it but a reset.
void raise_update_stop_flag();
// Asks every update thread to stop, then waits as above. At exit, after any install.
bool stop_update_threads(std::chrono::milliseconds limit);

inline constexpr std::string_view nothing_staged_text = "Nothing is staged, so there is nothing to restart into";
inline constexpr std::string_view download_running_text = "A download is already running";

// Back to the channel of a fresh process: no notice, offer, codes, flag or staged copy, the stop
// flag lowered, the installation lock let go. Only while no update thread runs (tests).
void reset_update_channel();

}  // namespace quorvane::update
