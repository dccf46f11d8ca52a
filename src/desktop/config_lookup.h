#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/config.h"

// Where start-up finds its files: the shell module beside the executable or the working folder,
// and quorvane.toml beside the module or in the working folder.
namespace quorvane::desktop {

// Where the shell module may be, in the order they are tried: beside the executable (when its
// path is known), then relative to `work_dir`.
std::vector<std::filesystem::path> game_wasm_candidates(const std::optional<std::filesystem::path>& exe_path,
                                                        const std::filesystem::path& work_dir);
// Reads a whole regular file, refusing one larger than `cap` before sizing a buffer for it and a
// FIFO or device without waiting on it. System errors read "<text> (os error N)".
Result<std::string> read_file_capped(const std::filesystem::path& path, uint64_t cap);

// The first candidate that exists.
Result<std::filesystem::path> locate_game_wasm(std::span<const std::filesystem::path> candidates);
// The running executable's path, from /proc/self/exe.
std::optional<std::filesystem::path> current_exe_path();

// The parent of the module path, or "." when it has none.
std::filesystem::path module_folder(const std::filesystem::path& module_path);
// quorvane.toml beside the module (only when the path has a parent), then in `work_dir`.
std::vector<std::filesystem::path> config_candidates(const std::filesystem::path& module_path,
                                                     const std::filesystem::path& work_dir);
struct LoadedConfig {
    DesktopConfig config;
    std::optional<std::filesystem::path> path;  // the file that was read; none for the defaults
};
// The first candidate that reads whole as UTF-8 text; the others are passed over silently.
LoadedConfig load_desktop_config(std::span<const std::filesystem::path> candidates);

}  // namespace quorvane::desktop
