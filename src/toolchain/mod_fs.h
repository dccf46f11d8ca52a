#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_file.h"   // Flush, SaveFault
#include "core/fd.h"
#include "core/result.h"

namespace quorvane::toolchain {

using core::Flush;

// The largest file `read` returns whole; the repository and the agent hold files in memory.
constexpr uint64_t max_mod_file_bytes = uint64_t{256} << 20;

// The first lexical rule `path` breaks, in the order checked: empty, absolute ('/' or '\\' first),
// a backslash anywhere, a drive letter ("c:"), not UTF-8, a ".." segment (before any other bad
// segment), an empty or "." segment, a NUL byte. The one rule for paths that mods and the agent
// give; callers word the refusal.
enum class PathFault { None, Empty, Absolute, Backslash, DriveLetter, NotUtf8, ParentSegment, PlainSegment, Nul };
PathFault lexical_path_fault(std::string_view path);

// A path below the storage root as mods, models and archives give it: '/'-separated UTF-8.
// Refused with InvalidInput, the first broken rule deciding the message: "empty path",
// "absolute path not allowed", "use '/' as separator", "drive letter not allowed", then
// `unsafe path segment in "<path>"` for an empty, "." or ".." segment (the path quoted by
// core::debug_text), "path is not valid UTF-8" before the segments are looked at, and a NUL byte
// last. Returns the text unchanged.
Result<std::string> validate_rel_path(std::string_view path);

// What a listing does with what belongs to git. Include: every file. WorkTree: what a commit of
// the folder records, as git's own `add` would: names git reserves (".git" and its other forms,
// files and folders alike) are left out at every depth, and so is every folder below the start
// that holds a ".git" (a nested clone, a submodule) or is laid out as a repository itself.
enum class GitData { Include, WorkTree };

// The name a write stages its bytes under until they take the file's. Plain: the save's own
// (".qvtmp.<pid>.<n>"). Owned: one that says which process writes and where it runs
// (next_owned_name), for repository files, whose leftovers after a kill a commit sweeps.
enum class Staging { Plain, Owned };

// The files below the mods (or services) folder as the repository, the agent's tools and the
// shell module reach them. Every operation checks its relative path first.
class ModStorage {
public:
    virtual ~ModStorage() = default;
    // The whole file; none when it does not exist.
    virtual Result<std::optional<std::vector<uint8_t>>> read(std::string_view path) = 0;
    // Replaces the file atomically, creating the folders above it.
    virtual Result<void> write(std::string_view path, std::span<const uint8_t> bytes, Flush flush, Staging staging) = 0;
    Result<void> write(std::string_view path, std::span<const uint8_t> bytes, Flush flush) {
        return write(path, bytes, flush, Staging::Plain);
    }
    Result<void> write(std::string_view path, std::span<const uint8_t> bytes) { return write(path, bytes, Flush::Yes); }
    // True for an existing regular file (a link counts by its target); false for anything else,
    // an error included.
    virtual bool exists(std::string_view path) = 0;
    // Deletes the file, a link itself rather than its target; a missing file is success.
    virtual Result<void> remove(std::string_view path) = 0;
    // Every file below a folder (the empty path: the root) as root-relative '/'-separated paths,
    // in the order of the walk; a file names itself; a missing or unreadable folder gives none.
    virtual Result<std::vector<std::string>> list(std::string_view folder, GitData git_data) = 0;
    Result<std::vector<std::string>> list(std::string_view folder) { return list(folder, GitData::Include); }
    // Moves a file; a missing source is NotFound with the source path as message.
    virtual Result<void> rename(std::string_view from, std::string_view to) = 0;
    // Makes the folder and the missing ones above it; an existing folder is success, a file in
    // its place an error.
    virtual Result<void> make_folder(std::string_view path) = 0;
    // The open folder, reached as every operation reaches it (no link followed on the way), for
    // the *at calls of work the operations above do not cover: git's lock files and reflogs. A
    // missing folder is NotFound.
    virtual Result<core::Fd> open_folder(std::string_view folder) = 0;
    // Flushes the storage's file system to disk, for writes made with Flush::No.
    virtual Result<void> sync() = 0;
    // Where a folder (the empty path: the root) lands, resolved as every operation resolves it:
    // one name per real folder, whichever links lead to it.
    virtual Result<std::filesystem::path> locate(std::string_view folder) = 0;
};

// ModStorage on a real folder. Each path is checked by validate_rel_path, resolved through the
// links that exist and refused with PermissionDenied "path escapes mods directory: <path>" when
// it lands outside the canonical root; the file is then opened without following a final link
// and the opened descriptor is checked to lie under the root again, so a link or folder swapped
// in between cannot lead out. Writes go through the resolved folder's descriptor. Keeps no state
// but its root: cheap to build, any thread, no locks.
class ModFs final : public ModStorage {
public:
    explicit ModFs(std::filesystem::path root, core::SaveFault fault = {})
        : m_root(std::move(root)), m_fault(std::move(fault)) {}

    Result<std::optional<std::vector<uint8_t>>> read(std::string_view path) override;
    using ModStorage::write;
    Result<void> write(std::string_view path, std::span<const uint8_t> bytes, Flush flush, Staging staging) override;
    bool exists(std::string_view path) override;
    Result<void> remove(std::string_view path) override;
    using ModStorage::list;
    Result<std::vector<std::string>> list(std::string_view folder, GitData git_data) override;
    Result<void> rename(std::string_view from, std::string_view to) override;
    Result<void> make_folder(std::string_view path) override;
    Result<core::Fd> open_folder(std::string_view folder) override;
    Result<void> sync() override;
    Result<std::filesystem::path> locate(std::string_view folder) override;

    const std::filesystem::path& root() const { return m_root; }

private:
    std::filesystem::path m_root;
    core::SaveFault m_fault;   // tests only: fails a step of each write
};

// Nothing when `folder` (below the storage root; the empty path: the root) is an existing folder;
// NotFound "the folder <folder> is gone (deleted or renamed while in use); nothing was written"
// when it is not. For writers into a mod's folder that is open (active, loaded): a write would
// make the folder again, a new one beside the name it was renamed to.
Result<void> require_folder(ModStorage& storage, std::string_view folder);

// Appends the regular files below `start` to `out` as paths relative to `base`, '/'-separated,
// in the order of a depth-first walk (a folder's files before its parent's later entries).
// Links, FIFOs and other special files are skipped, paths that are not UTF-8 too, and so are
// the staging files of saves in progress, owned ones included; dot names are walked like any other. A `start` that is a file adds itself. An
// unreadable folder ends the walk with its error.
Result<void> walk_files(const std::filesystem::path& base, const std::filesystem::path& start,
                        std::vector<std::string>& out);

}  // namespace quorvane::toolchain
