/*
 * Finds the Downloads folder from a snapshot of environment values. The lookup picks a
 * configuration folder, reads the user's folder list there, and falls back to a fixed name under
 * the home folder, then to the temporary folder. Keeping the snapshot separate lets a caller
 * supply its own values.
 */
#include "platform/user_dirs.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/env.h"
#include "core/lines.h"
#include "core/read_file.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// user-dirs.dirs is a dozen short lines.
constexpr uint64_t max_user_dirs_file_bytes = 64 * 1024;

// The value of `XDG_DOWNLOAD_DIR="…"`, as the file's writer (xdg-user-dirs-update) quotes it:
// "$HOME/…" or an absolute path, backslash escaping the next character.
std::optional<fs::path> download_entry(std::string_view text, const std::optional<std::string>& home) {
    // Overwritten by each usable line, so the last one wins; a malformed line leaves an earlier
    // result standing.
    std::optional<fs::path> found;
    for (std::string_view line : core::lines(text)) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        // A value without its closing quote is ignored; text after the closing quote is not looked
        // at.
        if (!closed) continue;
        // Only a whole $HOME counts: with home /home/u, "$HOME/Files" gives /home/u/Files, while
        // "$HOMES/Files" is skipped.
        if (value.starts_with("$HOME")) {
            std::string_view rest = std::string_view(value).substr(5);
            if (!home || (!rest.empty() && rest.front() != '/')) continue;
            found = fs::path(*home + std::string(rest));
        } else if (!value.empty() && value.front() == '/') {
            found = fs::path(value);
        }
    }
    return found;
}

}  // namespace

UserDirsEnv user_dirs_env() {
    UserDirsEnv env;
    env.home = core::absolute_env_path("HOME");
    env.config_home = core::absolute_env_path("XDG_CONFIG_HOME");
    // The error_code overload does not throw when the temporary folder is missing or is no
    // directory.
    std::error_code ec;
    env.temp_dir = fs::temp_directory_path(ec);
    if (ec) env.temp_dir = "/tmp";
    return env;
}

fs::path downloads_dir(const UserDirsEnv& env) {
    std::optional<fs::path> config;
    // Checked again here because the struct may come from a caller and not from user_dirs_env.
    if (env.config_home && !env.config_home->empty() && env.config_home->front() == '/') config = fs::path(*env.config_home);
    const bool home_usable = env.home && !env.home->empty() && env.home->front() == '/';
    if (!config && home_usable) config = fs::path(*env.home) / ".config";
    const std::optional<std::string> home = home_usable ? env.home : std::nullopt;
    if (config) {
        // Only one configuration folder is tried: with XDG_CONFIG_HOME usable, a missing list
        // there does not lead to $HOME/.config.
        if (auto text = core::read_regular_file(*config / "user-dirs.dirs", max_user_dirs_file_bytes))
            if (auto dir = download_entry(*text, home)) return *dir;
    }
    if (home) return fs::path(*home) / "Downloads";
    return env.temp_dir;
}

}  // namespace quorvane::platform
