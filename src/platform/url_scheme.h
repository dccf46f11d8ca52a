#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// Per-user registration of a URL scheme on a freedesktop system: a desktop entry in the user's
// applications folder that opens links with the running executable, made the scheme's default
// handler through xdg-mime.
namespace quorvane::platform {

// xdg-mime is a shell script that may wait on a desktop service; it gets this long.
constexpr std::chrono::seconds xdg_mime_time_limit{10};

struct UrlSchemeHandler {
    std::string scheme;   // "rodorovoderiz": links rodorovoderiz://… open the program
    std::string entry_id; // the desktop entry's file name without ".desktop"
    std::string name;     // Name=
    std::string comment;  // Comment=
    std::filesystem::path exe;                // run with the link as its one argument
    std::optional<std::filesystem::path> icon;  // an image file; no Icon= line when empty
};

// One Exec argument: in double quotes with `"`, `` ` ``, `$` and `\` escaped and `%` doubled,
// then escaped as a desktop-entry string value ("\\", "\n", "\t", "\r").
std::string desktop_exec_argument(std::string_view argument);

// The desktop entry's text. An error for a value that is not UTF-8 or holds a control character
// a desktop entry cannot carry.
Result<std::string> desktop_entry_text(const UrlSchemeHandler&);

// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications (read at each call); an
// error when neither is set to an absolute path.
Result<std::filesystem::path> user_applications_dir();

// Writes <applications_dir>/<entry_id>.desktop atomically, then runs
// `<xdg_mime> default <entry_id>.desktop x-scheme-handler/<scheme>` by argv within `time_limit`.
// An error when the file cannot be written, xdg-mime cannot be started, exits with another
// status than 0, or runs out of time (it is killed then).
Result<void> register_url_scheme(const UrlSchemeHandler&, const std::filesystem::path& applications_dir,
                                 const std::string& xdg_mime = "xdg-mime",
                                 std::chrono::milliseconds time_limit = xdg_mime_time_limit);

}  // namespace quorvane::platform
