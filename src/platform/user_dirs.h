#pragma once
#include <filesystem>
#include <optional>
#include <string>

// The user's well-known folders as the desktop names them. Any thread.
namespace quorvane::platform {

// What the Downloads folder is found from; an empty or relative HOME counts as unset.
struct UserDirsEnv {
    std::optional<std::string> home;         // HOME
    std::optional<std::string> config_home;  // XDG_CONFIG_HOME; relative counts as unset
    std::filesystem::path temp_dir;          // the system's temporary folder
};
UserDirsEnv user_dirs_env();  // read at each call

// XDG_DOWNLOAD_DIR from user-dirs.dirs ($XDG_CONFIG_HOME, else $HOME/.config), when it names an
// absolute folder ("$HOME/…" expanded); else $HOME/Downloads; else the temporary folder itself.
// The folder need not exist.
std::filesystem::path downloads_dir(const UserDirsEnv&);

}  // namespace quorvane::platform
