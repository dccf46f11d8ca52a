/*
 * Works out where targets live purely from the mods folder path and a target's kind and name; the
 * target's folder is the kind's root with its name appended.
 */
#include "agent/target_paths.h"

namespace quorvane::agent {

namespace fs = std::filesystem;

fs::path services_dir(const fs::path& mods_dir) {
    // "mods/" names the same folder as "mods".
    fs::path dir = mods_dir;
    // A trailing separator leaves no filename. A bare root such as "/" has no relative part and
    // stays unchanged.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    const fs::path parent = dir.parent_path();
    return parent.empty() ? fs::path("services") : parent / "services";
}

fs::path project_kind_root(TargetKind kind, const fs::path& mods_dir) {
    return kind == TargetKind::Service ? services_dir(mods_dir) : mods_dir;
}

ActiveTarget active_target_clone(const ActiveTarget& target) { return ActiveTarget{target.kind, target.name}; }

fs::path active_target_dir(const ActiveTarget& target, const fs::path& mods_dir) {
    return project_kind_root(target.kind, mods_dir) / target.name;
}

}  // namespace quorvane::agent
