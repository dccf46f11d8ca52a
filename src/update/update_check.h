#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "update/file_steps.h"
#include "update/install_at_exit.h"
#include "update/install_plan.h"
#include "update/update_channel.h"
#include "update/update_profile.h"
#include "update/update_service.h"

// The update check, once per process: the two opt-outs, a copy an earlier run staged (accepted
// or discarded), the leftovers of earlier updates, then the channel's manifest on a thread of its
// own. Its results reach the game and the menu through AppInfo, the offer and the notices.
namespace quorvane::update {

// The start-up's record of a build that sets `version_code`: the platform's channel when the app
// id is "quorvane", then the version (the name defaulting to "0.1.0"). Without a code nothing is
// recorded: the product's channel stays in force and AppInfo keeps its defaults. Main thread.
void record_app_version(UpdateService&, const std::optional<std::string>& app_id,
                        const std::optional<std::string>& version_name, std::optional<uint32_t> version_code);

// What the App knows when the check starts.
struct UpdateCheckStart {
    uint32_t version_code = 0;  // this build's
    std::filesystem::path storage_root;
    // The running copy's installation; without one nothing staged is looked at or removed.
    std::optional<InstallPlan> plan;
};

// Does the work the first time it is called for the service; later calls return at once and
// succeed. SwitchedOff when the check is switched off (the check's one line says so): the App
// then forgets its version code, which stops the update pump. Main thread.
Result<void, UpdateError> start_update_check(UpdateService&, const UpdateCheckStart&);

// The off entry holding "1" (blanks around it allowed), or the profile's variable set to a
// non-empty value.
bool update_check_switched_off(const UpdateProfile&, const std::filesystem::path& storage_root);

// The staged record's keys ("version_name = …", "version_code = …", "tree = …", a later line
// winning); the code is a decimal u32, "+" allowed before it.
struct StagedRecord {
    std::optional<std::string> version_name;
    std::optional<uint32_t> version_code;
    std::optional<std::string> tree;  // the id of the tree it was written for
};
StagedRecord parse_staged_record(std::string_view text);

// How long a start waits for another running copy that is mending the installation (an install
// cut short, its journal still there) to be done: a mend of many files on a slow disk takes a
// while, and a start must never read a half-mended tree.
inline constexpr std::chrono::milliseconds mend_lock_wait{120'000};

// The first thing every run does, before anything reads the installation, whatever the
// configuration, the channel or the update check's switches say: with the installation's lock,
// an install cut short is finished or undone (whichever leaves one version whole), and what a
// whole install left in and beside the installation goes (the executable it replaced, unfinished
// saves of its journal). While another running copy holds the lock and a journal is there, that
// copy is mending or installing: it waits until the journal is gone (the tree is one version
// again) or `lock_wait` has passed, and then answers HeldElsewhere, leaving everything alone: the
// start must not go on. The lock is let go before it returns. Its lines name the product `name`;
// its moves and deletes are `steps`. Main thread.
CutShortInstall mend_installation(const InstallPlan&, std::string_view name, const FileSteps& steps = {},
                                  std::chrono::milliseconds lock_wait = mend_lock_wait);

// First takes the installation lock: while another running copy holds it, nothing beside the
// installation is looked at or removed. Then finishes or undoes an install cut short, and
// accepts the copy staged beside the plan's directory when its record names that very tree, it
// holds the executable and is newer than the running copy (its quorvane.toml's version code,
// else `build_code`): fills the staged slot, the staged code, the notice and the state, and
// keeps the lock. Then removes what earlier updates left. The service's channel names the
// product in its lines. Main thread, at start.
void prepare_update_start(UpdateService&, const InstallPlan&, uint32_t build_code);

// The check thread's body: reads the manifest and moves the state to UpToDate, Available (with
// the offer and its notice) or CheckFailed; a copy already staged at the offered version stays.
void run_update_check(UpdateService&, const UpdateProfile&, std::string_view platform_key, uint32_t build_code);

// The manifest's body, announced or sent, is held to this.
constexpr uint64_t max_manifest_bytes = 65'536;
constexpr uint64_t manifest_timeout_s = 10;

}  // namespace quorvane::update
