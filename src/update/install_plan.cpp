/*
 * Works out which directory a plan installs into and derives from it the names an update uses
 * beside it. installed_copy_at resolves the executable's path into a file-by-file plan, and the
 * staging, previous and record names then follow through plan_dir and sibling_path. Nothing is
 * kept between calls; the only change made on disk is deleting old executables.
 */
#include "update/install_plan.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/log.h"
#include "platform/executable_path.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime::self_update";

// The last component as text; a path ending in a separator names the folder before it.
std::string last_component(const fs::path& path) {
    fs::path name = path.filename();
    // For "/opt/game/" filename() is empty and the parent is "/opt/game", which gives "game"; "/"
    // has no relative part and stays empty.
    if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
    return name.string();
}

}  // namespace

const fs::path& plan_dir(const InstallPlan& plan) {
    if (const auto* whole = std::get_if<WholeCopy>(&plan)) return whole->path;
    if (const auto* per_file = std::get_if<PerFile>(&plan)) return per_file->dir;
    return std::get<WholeDir>(plan).dir;
}

fs::path sibling_path(const fs::path& path, std::string_view suffix) {
    std::string name = "." + last_component(path) + std::string(suffix);
    // Without dropping a trailing separator, the parent of "/opt/game/" would be the installation
    // itself, and the sibling would land inside it instead of at "/opt/.game.update".
    fs::path base = path.filename().empty() && path.has_relative_path() ? path.parent_path() : path;
    if (!base.has_parent_path()) return name;
    return base.parent_path() / name;
}

fs::path staging_dir_of(const InstallPlan& plan) { return sibling_path(plan_dir(plan), ".update"); }
fs::path previous_dir_of(const InstallPlan& plan) { return sibling_path(plan_dir(plan), ".previous"); }

fs::path staged_record_path(const fs::path& staging_dir) {
    fs::path record = staging_dir;
    // Only the last extension is replaced: ".game.v2.update" becomes ".game.v2.staged.json".
    return record.replace_extension("staged.json");
}

std::optional<InstallPlan> installed_copy_at(const std::optional<fs::path>& exe) {
    if (!exe) return std::nullopt;
    std::error_code ec;
    fs::path path = fs::canonical(*exe, ec);
    if (ec) path = *exe;
    if (path.filename().empty() || !path.has_parent_path()) return std::nullopt;
    fs::path dir = path.parent_path();
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return PerFile{std::move(dir), std::move(path)};
}

std::optional<InstallPlan> installed_copy_dir() { return installed_copy_at(platform::executable_path()); }

size_t clear_update_leftovers(const InstallPlan& plan) {
    const auto* per_file = std::get_if<PerFile>(&plan);
    if (!per_file) return 0;
    const std::string aside = "." + per_file->exe.filename().string() + ".old";
    std::error_code ec;
    fs::directory_iterator it(per_file->dir, ec);
    if (ec) return 0;
    size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The dot after the aside name keeps ".E.older" out while ".E.old.2" matches.
        if (name != aside && name.rfind(aside + ".", 0) != 0) continue;
        // unlink, not remove: a folder of that name is not ours to delete.
        if (::unlink(it->path().c_str()) != 0) continue;
        log::info(log_target, "Removed the previous executable at {}", it->path().string());
        ++removed;
    }
    return removed;
}

}  // namespace quorvane::update
