#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "update/file_steps.h"
#include "update/install_plan.h"
#include "update/update_channel.h"
#include "update/update_profile.h"

// Unpacking a verified package beside the installation, where it waits for the install at exit,
// and the record of what was staged that the next start reads. The download thread.
namespace quorvane::update {

// What a package may unpack to; past any of them it is refused whole.
struct StagingLimits {
    uint64_t max_entries = 100'000;
    size_t max_name_bytes = 4096;
    uint64_t max_unpacked_bytes = uint64_t{4} << 30;  // counted while inflating
};

// What staging watches while it works: a stop that ends it between entries and within one, a
// call before each entry (tests), and the file steps its moves and deletes go through (none:
// steps without a hook).
struct StagingWatch {
    const std::atomic<bool>* stop = nullptr;
    std::function<void(uint64_t index)> before_entry;
    const FileSteps* steps = nullptr;
};

// Whether a file can be made in `dir`: the probe ".quorvane-write-probe-<pid>" written and removed.
bool dir_is_writable(const std::filesystem::path& dir);

// Unpacks the zip `package` (its one top-level entry) into the staging directory beside the
// plan's directory and returns that directory; refuses with CannotReplaceItself when the copy
// cannot write beside itself (or an install cut short is still unresolved there),
// NoAppInPackage for a package it will not stage or when `watch.stop` ended it. The installed
// copy is never touched. The staged record of an earlier copy goes before its tree does, so a
// tree half deleted is never trusted.
// Its lines name the product of `profile`.
Result<std::filesystem::path, UpdateError> stage_update_package(std::span<const uint8_t> package, const InstallPlan&,
                                                                const UpdateProfile& profile,
                                                                const StagingLimits& = {}, const StagingWatch& = {});

// What names one staged tree: its folder's inode and change time, which the final move into
// place sets and nothing changes until the install; none when `staging_dir` is not a folder.
std::optional<std::string> staged_tree_id(const std::filesystem::path& staging_dir);

// The lines "version_name = …", "version_code = …" and "tree = …" (the staged tree's id) beside
// the staging directory; an error when there is no tree to name. Its move into place is one of
// `steps`.
Result<void> write_staged_record(std::string_view version_name, uint32_t version_code,
                                 const std::filesystem::path& staging_dir, const FileSteps& steps = {});

// `name` in double quotes, with backslashes, quotes and control characters escaped, as the log
// lines about package entries show it.
std::string quoted_entry_name(std::string_view name);

}  // namespace quorvane::update
