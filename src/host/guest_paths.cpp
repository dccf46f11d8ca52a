#include "host/guest_paths.h"

#include <system_error>
#include <vector>

namespace quorvane::host {
namespace fs = std::filesystem;

namespace {

bool lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;   // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

Result<ConfinedPath> confine_guest_path(const fs::path& root, std::string_view guest_path) {
    if (guest_path.empty()) return Error::msg("empty path");
    if (guest_path.find('\0') != std::string_view::npos) return Error::msg("path holds a NUL byte");
    if (guest_path.front() == '/' || guest_path.front() == '\\') return Error::msg("path is absolute");
    if (guest_path.size() >= 2 && guest_path[1] == ':') return Error::msg("path has a drive prefix");
    // Mods are written on Windows too: a backslash counts as a separator for this check.
    size_t start = 0;
    while (start <= guest_path.size()) {
        size_t end = guest_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = guest_path.size();
        if (guest_path.substr(start, end - start) == "..") return Error::msg("path leaves its folder through ..");
        start = end + 1;
    }

    fs::path joined = root / fs::path(std::string(guest_path));
    std::error_code ec;
    fs::file_status status = fs::status(joined, ec);
    if (ec || !fs::exists(status)) return ConfinedPath{joined, false};

    fs::path canonical = fs::canonical(joined, ec);
    if (ec) return ConfinedPath{joined, true};   // exists, yet cannot be resolved: use it as given
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return Error::msg("mods folder {} cannot be resolved: {}", root.string(), ec.message());
    if (!lies_under(canonical, canonical_root)) return Error::msg("path leads outside the mods folder");
    return ConfinedPath{canonical, true};
}

Result<std::optional<fs::path>> find_mod_file(const ModFolders& folders, std::string_view guest_path) {
    std::vector<fs::path> bases{folders.mods_root};
    if (!folders.active_mod_name.empty()) bases.push_back(folders.mods_root / std::string(folders.active_mod_name));
    for (const auto& base : bases) {
        auto found = TRY(confine_guest_path(base, guest_path));
        std::error_code ec;
        if (found.exists && fs::is_regular_file(found.path, ec)) return std::optional<fs::path>(found.path);
    }
    return std::optional<fs::path>();
}

}  // namespace quorvane::host
