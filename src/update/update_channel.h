#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "update/update_profile.h"

// What the update machinery and the game exchange: the package the check offers, the refusals
// of staging and installing with their texts, and the fixed log texts of the two user actions.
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

// Why a step of the update did not go through: the copy could not be staged or installed, there
// was nothing to install, or the check was switched off.
enum class UpdateError : uint8_t {
    NotInstalled = 0,
    CannotReplaceItself = 1,
    NoAppInPackage = 2,
    SwapFailed = 4,
    NothingStaged = 5,
    HeldElsewhere = 6,  // another running copy holds the installation's lock
    SwitchedOff = 7,
};
// The refusal text, naming the profile's product.
std::string update_error_text(UpdateError, const UpdateProfile&);

// A step's failure as the update's log tells it: the line, and the level its handler writes it at
// (a refused package is a warning, a file the step could not write only a debug line).
struct UpdateNote {
    log::Level level = log::Level::Debug;
    std::string text;
};
// Writes the note to the log under `target`.
inline void log_note(std::string_view target, const UpdateNote& note) { log::emit(note.level, target, "{}", note.text); }

inline constexpr std::string_view nothing_staged_text = "Nothing is staged, so there is nothing to restart into";
inline constexpr std::string_view download_running_text = "A download is already running";

}  // namespace quorvane::update
