#pragma once
#include <optional>
#include <string>
#include <string_view>

// What the games menu and the update channel ask of the self-update machinery: the channel's
// storage keys, the pending update notice, and the calls that start a check, a download or the
// restart into a staged copy. This build has no self-update: there is never an offer and nothing
// is ever staged, so the calls answer as an up-to-date build would. Any thread unless noted.
namespace quorvane::update {

// The storage entries of the active update profile: the newest notice for the game, and the
// game's requests ("1" download, "2" restart into the staged copy).
struct UpdateChannelKeys {
    std::string notice;
    std::string request;
};
// The platform's profile for the app id "quorvane", the product's for anything else.
UpdateChannelKeys update_channel_keys(const std::optional<std::string>& app_id);

// The newest notice ("<kind>|<version name>|<detail>") replaces an older one not yet taken.
void set_update_status_text(std::string notice);
// Takes the pending notice, leaving none.
std::optional<std::string> take_update_status_text();

// Runs its body at most once per `started` flag. Returns false when the update channel is
// switched off, which stops the channel for the run.
bool start_update_check(bool& started);

// Starts downloading the pending offer, if there is one and no download runs.
void start_update_download();

// What a request to restart into the staged copy led to.
struct RestartAnswer {
    bool restart = false;  // the frame should leave the event loop and install the copy
    std::string message;   // why not, when it should not
};
RestartAnswer restart_into_staged();

inline constexpr std::string_view nothing_staged_text = "Nothing is staged, so there is nothing to restart into";

}  // namespace quorvane::update
