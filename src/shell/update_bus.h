#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_check.h"

// The two storage mailboxes between the host and the running game, served at the start of every
// frame: a pending join invitation goes into the game's "pellwick.join" entry, and the update
// channel carries the game's requests to the self-update machinery and its newest notice back.
// Frame thread, except set_pending_invitation.
namespace quorvane::shell {

class App;

inline constexpr std::string_view invitation_entry = "pellwick.join";
constexpr size_t max_invitation_code_bytes = 12;
// The channel is served once in this many frames.
constexpr uint32_t update_pump_interval_frames = 30;

// A join code for the running game: 1 to 12 ASCII letters or digits; anything else is dropped
// with a warning. The newest replaces one not yet delivered. Any thread.
void set_pending_invitation(std::string_view code);
std::optional<std::string> take_pending_invitation();

// Writes the pending invitation, if any, into the game's storage (product app only).
void deliver_pending_invitation(App&);

// The update calls the channel makes; tests pass their own. One left empty is made on the App's
// update service.
struct UpdateCalls {
    std::function<Result<void, update::UpdateError>(const update::UpdateCheckStart&)> start_check;
    std::function<void()> start_download;
    std::function<void()> restart_into_staged;
    std::function<std::optional<std::string>()> take_notice;
};

// Starts the update check once, while the App holds a version code; a switched-off check makes
// the App forget its code, which stops the pump and hides the update status.
void start_update_check(App&, const UpdateCalls& calls);
void start_update_check(App&);

// Every frame while a version code is known: the check's start; then every 30th frame the game's
// request is taken (and acted on only in app mode) and the newest notice written for the game.
void pump_update_bus(App&, const UpdateCalls& calls);
void pump_update_bus(App&);

}  // namespace quorvane::shell
