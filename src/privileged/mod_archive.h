#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "toolchain/mod_fs.h"

// Mods as zip archives, packed from a mod folder and unpacked into one. An archive may come
// from anywhere: its names are vetted and its sizes capped before a byte is written, what it
// holds lands in the mod only once all of it was unpacked and every destination in the mod was
// checked, so a refused archive leaves the mod as it was, and of the mod's repository only the
// history comes along (never a config or hooks). Any thread.
namespace quorvane::privileged {

// The picked file, read whole.
constexpr uint64_t max_archive_file_bytes = uint64_t{1} << 30;
// The most entries a zip holds without its large-file records.
constexpr uint64_t max_archive_entries = 65535;
// All entries together, unpacked. One entry may have toolchain::max_mod_file_bytes.
constexpr uint64_t max_archive_unpacked_bytes = uint64_t{1} << 30;

// What an import holds an archive to, checked against the sizes its entries declare before a
// byte is written. Smaller caps are for tests and fuzzing, which reach each with small archives.
struct ArchiveLimits {
    uint64_t max_entries = max_archive_entries;
    uint64_t max_entry_bytes = toolchain::max_mod_file_bytes;
    uint64_t max_unpacked_bytes = max_archive_unpacked_bytes;
};

// The archive of mod `name` in `mods_dir`: every regular file below its folder (links and
// names that are not UTF-8 left out), named by its path inside the folder, in byte order,
// Deflate level 6, mode 0644, dated 1980-01-01, so an unchanged folder always gives the same
// bytes. The error is the text the export quotes ("'{}' is empty or does not exist", a read
// error, a limit).
Result<std::vector<uint8_t>> pack_mod_archive(const std::filesystem::path& mods_dir, std::string_view name);

// Unpacks the archive `bytes` into the mod `name` of `mods_dir` (created when missing; an
// existing one keeps the files the archive does not hold) and returns how many files were
// written. Skipped: folders (names ending in "/"), links, names that start with a separator or a
// drive, names that climb above the archive's top, everything of the mod's `.git/` but its
// history (HEAD, refs, packed-refs, objects): never its config, hooks or other settings, which
// could make git run programs of the archive's; below the top every name git keeps for a
// repository (".git" as a folder or a "gitdir:" file, in any case or form); and in any folder the
// import would leave laid out as a repository (HEAD beside objects and refs, or commondir), its
// HEAD, commondir, config and hooks, so git takes none of the archive's folders for a
// repository. Entries are first written to a staging folder
// "mods_dir/.import.<pid>.<n>", which then becomes the mod folder; into an existing mod, every
// destination is checked first (a file where the archive needs a folder, a folder where it has
// a file, a path leading out of the mods folder), so a refusal changes nothing, and then the
// files are moved over the mod's one by one (a move that still fails stops there). The staging
// folder always goes. The error is the text after "Error unpacking zip: ", a cap named as
// "archive has more than 65535 entries", "NAME is larger than 256 MiB" or "archive unpacks to
// more than 1 GiB". Needs no dialog or host: any thread.
Result<size_t> extract_mod_archive(const std::filesystem::path& mods_dir, std::string_view name,
                                   std::span<const uint8_t> bytes, const ArchiveLimits& limits = {});

// Removes the staging folders of imports that a crash or a kill cut short: ".import.<pid>.<n>"
// folders in `mods_dir` whose process is gone. Returns how many went. For the start, before
// anything imports.
size_t remove_abandoned_import_folders(const std::filesystem::path& mods_dir);

}  // namespace quorvane::privileged
