#pragma once
#include <filesystem>

#include "agent/providers.h"

// The folders of what the agent works on. Nothing here touches the disk.
namespace quorvane::agent {

// The agent's services folder: "services" beside the mods folder, or the relative "services"
// when the mods folder has no parent.
std::filesystem::path services_dir(const std::filesystem::path& mods_dir);

// The folder under which targets of `kind` lie: the mods folder, or the services folder.
std::filesystem::path project_kind_root(TargetKind kind, const std::filesystem::path& mods_dir);

// An independent copy of the target, for work that must not follow a later switch of the
// agent's target (a build that runs while the model changes it).
ActiveTarget active_target_clone(const ActiveTarget& target);

// The target's own folder, which confines every path its tools are given.
std::filesystem::path active_target_dir(const ActiveTarget& target, const std::filesystem::path& mods_dir);

}  // namespace quorvane::agent
