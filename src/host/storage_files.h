#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

// Entries of the storage root, reached only below it. Every lookup starts at the root's own
// descriptor and opens each component with O_NOFOLLOW, so no link planted in the folder (or a
// sub-folder) can lead a read or a write outside it. Saves go through a short staging name in
// the entry's folder and a rename, so a save is never half-written and every key the file
// system can hold can be saved. Any thread; nothing is cached.
namespace quorvane::host {

// The staging files of a save: this prefix, the process id and a process-wide counter,
// ".qvsave.<pid>.<counter>". The save holds a lock on its staging file from the moment it is sure
// of the name until the file has taken the entry's name; a killed save's lock goes with it.
inline constexpr std::string_view storage_staging_prefix = ".qvsave.";

// Called with a save's staging file once it is written and flushed, just before it takes the
// entry's name: lets a test hold a save in progress.
using StagingHook = std::function<void(const std::filesystem::path& staging)>;

// The entry's first `max_bytes` bytes (fewer when the file is shorter); none when it does not
// exist. An error for anything else: a link, a folder, an unreadable file.
Result<std::optional<std::vector<uint8_t>>> read_storage_entry(const std::filesystem::path& root,
                                                               std::span<const std::string_view> names,
                                                               uint64_t max_bytes);
// Creates the missing folders below the root (the root too) and saves atomically. A link at
// any component, or a folder where the entry should be, is refused; the target keeps its
// permission bits.
Result<void> write_storage_entry(const std::filesystem::path& root, std::span<const std::string_view> names,
                                 std::span<const uint8_t> bytes, const StagingHook& before_rename = {});
// Removes the entry (a link named by the key is removed, never what it points to); a missing
// entry or a folder is an error.
Result<void> delete_storage_entry(const std::filesystem::path& root, std::span<const std::string_view> names);

// Removes the staging files, in the root and its folders, of saves whose writer is gone (a killed
// process): those whose lock no one holds. A running save, in this process or another (a second
// copy of the program, in a sandbox too), holds its lock and is never touched. Staging names of
// earlier versions, whose saves took no lock, go only once unchanged for `legacy_staging_age`.
// Links are not followed. Returns how many went.
inline constexpr auto legacy_staging_age = std::chrono::hours(1);
size_t remove_stale_staging_files(const std::filesystem::path& root);

}  // namespace quorvane::host
