#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "update/file_steps.h"
#include "update/install_plan.h"
#include "update/update_channel.h"
#include "update/update_profile.h"
#include "update/update_service.h"

// Putting the staged copy in place of the installed one once the program has stopped using it,
// with rollback when a step fails, and reopening the new copy. Main thread, after the event loop.
namespace quorvane::update {

// Stops the service's update threads and joins them, takes its staged copy (the slot stays
// empty, so a second call does nothing) and installs it. Gives the path to reopen after a
// successful install; NothingStaged, HeldElsewhere, or the install's refusal (rolled back, and
// told in the install's one summary line, so its caller has nothing to add).
Result<std::filesystem::path, UpdateError> install_staged_update(UpdateService&);

// Every move the file-by-file install and its rollback make goes through this; tests make one
// fail. The default is the service's file steps' rename.
using InstallRename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                         std::error_code&)>;
Result<std::filesystem::path, UpdateError> install_staged_update(UpdateService&, const InstallRename&);

// What a start found of a file-by-file install that was cut short (by a kill, a crash, a power
// cut) and the journal it left beside the installation. HeldElsewhere: another running copy
// held the installation's lock, with the journal there, for as long as the start waited.
enum class CutShortInstall { None, Finished, Undone, Unresolved, HeldElsewhere };

// Finishes the install the journal describes or undoes it, whichever matches the executable now
// in place (the one that started): the new one finishes the install, the old one undoes it, and
// when that cannot go through the install is undone. Then the journal and the install's
// leftovers go. Unresolved leaves everything as it is, journal included. Main thread, at start,
// with the installation lock held. Its lines name the product `name`; its moves and deletes are
// `steps`.
CutShortInstall recover_cut_short_install(const InstallPlan&, std::string_view name, const FileSteps& steps);

// Starts the installed copy at `path` in a session of its own and does not wait for it. Call it
// once the instance lock is released, so the new copy finds it free.
void reopen_installed_copy(const std::filesystem::path& path, const UpdateProfile& profile);

// The whole-directory swap: the installed directory moved to ".N.previous", the staged one into
// its place; put back when the second move fails.
Result<void, UpdateError> swap_in_new_copy(const std::filesystem::path& installed, const std::filesystem::path& staged,
                                           const FileSteps& steps = {});

}  // namespace quorvane::update
