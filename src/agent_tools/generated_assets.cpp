#include "agent_tools/generated_assets.h"

#include <system_error>

#include "core/plain_name.h"
#include "toolchain/git_names.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {

namespace fs = std::filesystem;

std::optional<std::string> save_generated_asset(const fs::path& mod_dir, std::string_view category,
                                                std::string_view file_name, std::span<const uint8_t> bytes,
                                                const core::SaveFault& fault) {
    const std::string relative_folder = "assets/" + std::string(category);
    // Resolved inside the mod, so an `assets` that links elsewhere is refused, not written through.
    auto folder = toolchain::resolve_mod_path(mod_dir, relative_folder);
    if (!folder) return std::nullopt;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::nullopt;
    // The folder made may have been swapped for a link meanwhile; look again before writing.
    auto checked = toolchain::resolve_mod_path(mod_dir, relative_folder);
    if (!checked || *checked != *folder) return std::nullopt;
    // The folder is made first, whatever the name: a refused name still leaves it in place.
    if (!core::is_plain_name(file_name, {.refuse_controls = true, .max_bytes = max_generated_name_bytes}) ||
        toolchain::is_git_reserved_name(file_name))
        return std::nullopt;

    const core::NameCandidates numbered = core::numbered_names(file_name, max_generated_name_number);
    const core::NameCandidates names = [&numbered](int n) -> std::optional<std::string> {
        auto name = numbered(n);
        if (name && name->size() > max_generated_name_bytes) return std::nullopt;
        return name;
    };
    auto saved = core::save_new_file(*folder, names, bytes, fault);
    if (!saved) return std::nullopt;
    return relative_folder + "/" + *saved;
}

}  // namespace quorvane::agent_tools
