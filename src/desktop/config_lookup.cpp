/*
 * Builds ordered lists of places where the shell module and quorvane.toml may be, and takes the
 * first that serves. The two candidate functions only join paths; the disk is read when
 * locate_game_wasm or load_desktop_config walks a list. The module is settled first, since
 * config_candidates needs its path to look beside it.
 */
#include "desktop/config_lookup.h"

#include <system_error>

#include "core/log.h"
#include "core/read_file.h"
#include "core/utf8.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quorvane";
constexpr std::string_view game_wasm_name = "quorvane.wasm";
constexpr std::string_view config_file_name = "quorvane.toml";
// quorvane.toml is a few lines of settings.
constexpr uint64_t max_config_file_bytes = uint64_t{4} << 20;

}  // namespace

Result<std::string> read_file_capped(const fs::path& path, uint64_t cap) {
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file(path, cap, &why);
    if (bytes.ok()) return bytes;
    // Too large is told apart first, so that the message can give both sizes. With err at 0 there
    // is no system error to put into words, and the reader's own error is passed on.
    if (why.cause == core::ReadFileFailure::Cause::TooLarge)
        return Error::msg("file is {} bytes; the limit is {}", why.size, cap);
    if (why.err != 0) return Error(os_error_text(why.err));
    return std::move(bytes).error();
}

std::vector<fs::path> game_wasm_candidates(const std::optional<fs::path>& exe_path, const fs::path& work_dir) {
    std::vector<fs::path> out;
    if (exe_path && exe_path->has_parent_path()) out.push_back(exe_path->parent_path() / game_wasm_name);
    out.push_back(work_dir / game_wasm_name);
    out.push_back(work_dir / "../../game/build" / game_wasm_name);
    out.push_back(work_dir / "game/build" / game_wasm_name);
    return out;
}

Result<fs::path> locate_game_wasm(std::span<const fs::path> candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // With ec, a path that cannot be examined counts as absent instead of throwing, and the
        // search goes on.
        if (fs::exists(candidate, ec)) return candidate;
    }
    return Error::msg("could not find '{}'. Build the AS game first: make", game_wasm_name);
}

std::optional<fs::path> current_exe_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

// A bare quorvane.wasm has an empty parent path, which names no folder.
fs::path module_folder(const fs::path& module_path) {
    return module_path.has_parent_path() ? module_path.parent_path() : fs::path(".");
}

std::vector<fs::path> config_candidates(const fs::path& module_path, const fs::path& work_dir) {
    std::vector<fs::path> out;
    if (module_path.has_parent_path()) out.push_back(module_path.parent_path() / config_file_name);
    out.push_back(work_dir / config_file_name);
    return out;
}

LoadedConfig load_desktop_config(std::span<const fs::path> candidates) {
    for (const auto& candidate : candidates) {
        auto text = read_file_capped(candidate, max_config_file_bytes);
        // A readable but empty file still ends the search: it gives default settings with path
        // set, whereas path stays empty when no candidate could be used.
        if (!text.ok() || !core::is_valid_utf8(text.value())) continue;
        log::info(log_target, "loaded config from {}", candidate.string());
        return {parse_desktop_config(text.value()), candidate};
    }
    return {};
}

}  // namespace quorvane::desktop
