#include "host/guest_paths.h"

#include <system_error>
#include <vector>

#include "core/root_paths.h"

namespace quorvane::host {
namespace fs = std::filesystem;

Result<ConfinedPath> confine_guest_path(const fs::path& root, std::string_view guest_path) {
    if (guest_path.empty()) return Error::msg("empty path");
    if (guest_path.find('\0') != std::string_view::npos) return Error::msg("path holds a NUL byte");
    if (guest_path.front() == '/' || guest_path.front() == '\\') return Error::msg("path is absolute");
    if (guest_path.size() >= 2 && guest_path[1] == ':') return Error::msg("path has a drive prefix");
    // Mods are written on Windows too: a backslash counts as a separator for this check.
    if (core::has_parent_component(guest_path)) return Error::msg("path leaves its folder through ..");

    // The one containment rule of the tree: links resolved, the result under the canonical root.
    auto resolved = core::resolve_within_root(root, guest_path);
    if (!resolved.ok()) {
        // The guest's text stays out of the message: callers log it, escaped, themselves.
        if (resolved.error().kind() == ErrorKind::PermissionDenied)
            return Error(ErrorKind::PermissionDenied, "path leads outside the mods folder");
        // A file where a folder should be, a link loop: there is no such file to load.
        return ConfinedPath{root / fs::path(std::string(guest_path)), false};
    }
    std::error_code ec;
    const bool exists = fs::exists(fs::status(*resolved, ec));
    return ConfinedPath{std::move(resolved).value(), exists && !ec};
}

Result<std::optional<fs::path>> find_mod_file(const ModFolders& folders, std::string_view guest_path, ModEntry accept) {
    std::vector<fs::path> bases{folders.mods_root};
    if (!folders.active_mod_name.empty()) bases.push_back(folders.mods_root / std::string(folders.active_mod_name));
    for (const auto& base : bases) {
        auto found = TRY(confine_guest_path(base, guest_path));
        std::error_code ec;
        if (found.exists && (accept == ModEntry::AnyKind || fs::is_regular_file(found.path, ec)))
            return std::optional<fs::path>(found.path);
    }
    return std::optional<fs::path>();
}

}  // namespace quorvane::host
