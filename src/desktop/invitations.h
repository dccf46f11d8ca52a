#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/single_instance.h"

// The product app runs once per user. A start with an invitation link hands the code to the game
// through its storage; a start while another copy runs asks that copy to show its window and
// ends. The first copy registers the links' URL scheme for the user. Main thread only.
namespace quorvane::desktop {

inline constexpr std::string_view invitation_prefix = "rodorovoderiz://join?";
// Whole links of this length or more are ignored; the code part then has 1 to 36 bytes.
constexpr size_t invitation_link_limit_bytes = 58;
// A decoded code has at most this many letters and digits.
constexpr size_t max_invitation_code_chars = 12;
// The game reads the code from this storage entry, its bytes without a line feed.
inline constexpr std::string_view invitation_storage_key = "pellwick.join";

// The code of one argument: the part after the prefix, "%XX" decoded, every byte an ASCII letter
// or digit, upper-cased. Nothing when the argument is no valid link.
std::optional<std::string> invitation_code(std::string_view argument);
// The code of the last valid link among all arguments, the program path included.
std::optional<std::string> last_invitation_code(std::span<const std::string> args);

struct InstanceContext {
    std::filesystem::path storage_root;        // the App's; where the invitation entry goes
    std::optional<std::filesystem::path> exe;  // the links' handler; none: nothing is registered
    std::optional<std::filesystem::path> icon;  // the desktop entry's icon, when the file exists
};

// What a first instance keeps until main returns: the lock, released last, and the listener
// that brings the window forward for later starts (none when the socket could not be served).
struct SingleInstance {
    platform::InstanceLock lock;
    std::unique_ptr<platform::ActivationListener> listener;
};

// Takes the per-user lock and writes the last invitation code given to the storage entry.
// Nothing when another instance holds the lock: it was asked to show its window, and main ends
// with success. Errors (the lock folder or file, the storage write) end main.
Result<std::optional<SingleInstance>> claim_single_instance(std::span<const std::string> args, const InstanceContext&);

}  // namespace quorvane::desktop
