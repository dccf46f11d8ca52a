#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "update/install_plan.h"
#include "update/update_channel.h"

// Unpacking a verified package beside the installation, where it waits for the install at exit,
// and the record of what was staged that the next start reads. The download thread.
namespace quorvane::update {

// What a package may unpack to; past any of them it is refused whole.
struct StagingLimits {
    uint64_t max_entries = 100'000;
    size_t max_name_bytes = 4096;
    uint64_t max_unpacked_bytes = uint64_t{4} << 30;  // counted while inflating
};

// Whether a file can be made in `dir`: the probe ".quorvane-write-probe-<pid>" written and removed.
bool dir_is_writable(const std::filesystem::path& dir);

// Unpacks the zip `package` (its one top-level entry) into the staging directory beside the
// plan's directory and returns that directory; refuses with CannotReplaceItself when the copy
// cannot write beside itself, NoAppInPackage for a package it will not stage. The installed copy
// is never touched.
std::variant<std::filesystem::path, UpdateError> stage_update_package(std::span<const uint8_t> package,
                                                                      const InstallPlan&,
                                                                      const StagingLimits& = {});

// The two lines "version_name = …" and "version_code = …" beside the staging directory.
Result<void> write_staged_record(std::string_view version_name, uint32_t version_code,
                                 const std::filesystem::path& staging_dir);

// `name` in double quotes, with backslashes, quotes and control characters escaped, as the log
// lines about package entries show it.
std::string quoted_entry_name(std::string_view name);

// Staging and the install at exit take this, so that nothing stages once the install took the
// staged copy.
std::mutex& staging_mutex();

}  // namespace quorvane::update
