#pragma once
#include <filesystem>

#include "core/result.h"
#include "update/install_plan.h"

// The lock beside an installation. A running copy holds it while it stages beside the
// installation, keeps a staged copy for the install at exit, recovers an install cut short, or
// installs; any other copy started from the same folder then leaves the update's names
// (".N.update", ".N.previous", ".E.old" and the rest) alone. The kernel drops it when the
// process ends, however it ends. Any thread.
namespace quorvane::update {

// ".N.lock" beside the plan's directory D.
std::filesystem::path install_lock_path(const InstallPlan&);

// Takes the plan's lock for this process without waiting, or finds it already held by this
// process. False when another process holds it; an error when the lock file cannot be opened
// (a folder this copy cannot write, for one).
Result<bool> hold_install_lock(const InstallPlan&);
// Lets the lock go, when held.
void release_install_lock();
bool holds_install_lock();

}  // namespace quorvane::update
