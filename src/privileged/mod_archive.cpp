#include "privileged/mod_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/archive_name.h"
#include "core/atomic_file.h"
#include "core/subprocess.h"
#include "platform/zip_archive.h"
#include "toolchain/git_names.h"
#include "toolchain/mod_fs.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;

// Entries are inflated this much at a time.
constexpr size_t inflate_chunk_bytes = size_t{1} << 20;
// Staging folder names tried before an import gives up.
constexpr int max_staging_attempts = 16;

// "256 MiB", "1 GiB": a cap in the largest unit that divides it.
std::string cap_text(uint64_t bytes) {
    constexpr std::pair<uint64_t, std::string_view> units[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (const auto& [shift, unit] : units)
        if (bytes >= (uint64_t{1} << shift) && bytes % (uint64_t{1} << shift) == 0)
            return fmt::format("{} {}", bytes >> shift, unit);
    return fmt::format("{} bytes", bytes);
}

std::string larger_than_entry_cap(std::string_view name, const ArchiveLimits& limits) {
    return fmt::format("{} is larger than {}", name, cap_text(limits.max_entry_bytes));
}
std::string too_many_entries(const ArchiveLimits& limits) {
    return fmt::format("archive has more than {} entries", limits.max_entries);
}
std::string unpacks_too_large(const ArchiveLimits& limits) {
    return fmt::format("archive unpacks to more than {}", cap_text(limits.max_unpacked_bytes));
}

std::atomic<uint64_t> g_staging_counter{0};
constexpr std::string_view staging_prefix = ".import.";

// The process that made a staging folder ".import.<pid>.<n>"; none for any other name.
std::optional<pid_t> staging_owner(std::string_view name) {
    if (!name.starts_with(staging_prefix)) return std::nullopt;
    name.remove_prefix(staging_prefix.size());
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    auto digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(name.substr(0, dot)) || !digits(name.substr(dot + 1))) return std::nullopt;
    pid_t pid = 0;
    const auto [end, parse_ec] = std::from_chars(name.data(), name.data() + dot, pid);
    if (parse_ec != std::errc() || end != name.data() + dot || pid <= 0) return std::nullopt;
    return pid;
}

// The name an entry is written under, or none for an entry the import skips: folders, links,
// names that begin with a separator, a drive or a network prefix, and names whose ".."
// components climb above the archive's top. Both separators count; "\" becomes "/". A folder
// is told by its name alone, ending in "/": an entry recorded with a folder's mode under a
// file's name is a file. No name holds a NUL: libzip hands every NUL byte of a recorded name
// over as a blank, so such an entry is written under the name with blanks.
std::optional<std::string> vetted_name(const platform::ZipEntryInfo& entry) {
    const std::string& name = entry.name;
    if (name.ends_with('/')) return std::nullopt;
    if (entry.unix_mode && (*entry.unix_mode & 0120000) == 0120000) return std::nullopt;
    if (!core::archive_name_parts(name, {.parent_steps = core::ParentSteps::WithinTop})) return std::nullopt;
    std::string written = name;
    std::replace(written.begin(), written.end(), '\\', '/');
    if (written.back() == '/') return std::nullopt;
    return written;
}

// What an archive may put in the mod's own repository: its history, the objects and the refs
// (HEAD and packed refs among them). Nothing else of `.git/` is taken: the config can name
// programs that any git command in the folder runs (core.fsmonitor, core.pager, filters), the
// hooks are programs, and `commondir` points git at a config elsewhere. The repository then
// holds what ours makes for a new mod, which writes no config either. Below the top, every name
// git keeps for a repository (".git" in any case or form, a file "gitdir: …" as much as a
// folder) is left out: it would make the folder another repository, with the archive's settings.
bool is_history_entry(std::string_view name) {
    constexpr std::string_view git = ".git/";
    if (!name.starts_with(git)) return !toolchain::names_git_folder(name);
    const std::string_view inside = name.substr(git.size());
    if (toolchain::names_git_folder(inside)) return false;
    if (inside == "HEAD" || inside == "packed-refs") return true;
    // objects/info/alternates would lend objects from folders outside the mod.
    if (inside.starts_with("objects/")) return !inside.starts_with("objects/info/");
    return inside.starts_with("refs/");
}

// The entries of a folder that make git take it for a repository (HEAD, commondir) or that set
// what git runs in it (config, config.worktree, hooks), by their path inside that folder.
bool is_repository_part(std::string_view inside) {
    return inside == "HEAD" || inside == "commondir" || inside == "config" || inside == "config.worktree" ||
           inside.starts_with("hooks/");
}

// The names the import writes, without the parts of any folder it would leave laid out as a
// repository, counting what the mod already holds: a folder of the archive's laid out as a bare
// repository (the top one too) keeps its other files, but git takes it for none, and runs none
// of its settings. The mod's own `.git` is the history's, vetted by is_history_entry.
std::vector<std::string> without_repository_layouts(std::vector<std::string> names, const fs::path& mod_folder) {
    std::set<std::string, std::less<>> written;   // every name and every folder above one
    for (const std::string& name : names)
        for (size_t slash = name.find('/'); ; slash = name.find('/', slash + 1)) {
            written.insert(name.substr(0, slash));
            if (slash == std::string::npos) break;
        }
    auto laid_out = [&](std::string_view folder) {
        return toolchain::is_repository_layout([&](std::string_view entry) {
            const std::string path = folder.empty() ? std::string(entry) : fmt::format("{}/{}", folder, entry);
            struct stat st {};
            return written.count(path) > 0 || ::lstat((mod_folder / path).c_str(), &st) == 0;
        });
    };
    std::erase_if(names, [&](const std::string& name) {
        for (size_t start = 0; start != std::string::npos;) {
            const std::string_view folder = std::string_view(name).substr(0, start == 0 ? 0 : start - 1);
            if (folder != ".git" && is_repository_part(std::string_view(name).substr(start)) && laid_out(folder))
                return true;
            const size_t slash = name.find('/', start);
            start = slash == std::string::npos ? slash : slash + 1;
        }
        return false;
    });
    return names;
}

// mods_dir/.import.<pid>.<n>: a dot folder, so it is never taken for a mod. Removed with all it
// still holds when the import ends, whichever way.
class StagingFolder {
public:
    static Result<StagingFolder> create(const fs::path& mods_dir) {
        for (int attempt = 0; attempt < max_staging_attempts; ++attempt) {
            const std::string name =
                fmt::format("{}{}.{}", staging_prefix, ::getpid(), g_staging_counter.fetch_add(1, std::memory_order_relaxed));
            if (::mkdir((mods_dir / name).c_str(), 0755) == 0) return StagingFolder(mods_dir, name);
            if (errno != EEXIST) return Error::from_errno(errno, fmt::format("creating {}", (mods_dir / name).string()));
        }
        return Error::msg("could not make a staging folder in {}", mods_dir.string());
    }
    StagingFolder(StagingFolder&& other) noexcept : m_mods_dir(std::move(other.m_mods_dir)), m_name(std::move(other.m_name)) {
        other.m_name.clear();
    }
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder() {
        if (m_name.empty()) return;
        std::error_code ec;
        fs::remove_all(m_mods_dir / m_name, ec);
    }
    const std::string& name() const { return m_name; }
    fs::path path() const { return m_mods_dir / m_name; }

private:
    StagingFolder(fs::path mods_dir, std::string name) : m_mods_dir(std::move(mods_dir)), m_name(std::move(name)) {}
    fs::path m_mods_dir;
    std::string m_name;
};

// Whether each staged file can move to its path in the existing mod: no file (or link, or
// anything but a folder) where the path needs a folder, no folder where it needs a file, no
// path that resolves out of the mods folder. Checked for all before the first move, so an
// archive that does not fit the mod changes none of it.
Result<void> check_destinations(toolchain::ModFs& files, std::string_view name, const std::vector<std::string>& written) {
    for (const std::string& path : written) {
        const std::string mod_path = fmt::format("{}/{}", name, path);
        // Resolved as a move resolves it: a file, a dangling link or a link leading out where the
        // path needs a folder fails here.
        auto resolved = files.locate(mod_path);
        if (!resolved) return Error::msg("{} cannot be written: {}", mod_path, resolved.error().message());
        struct stat st {};
        if (::lstat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return Error::msg("{} is a folder in the mod and a file in the archive", mod_path);
    }
    return ok();
}

// The staged files become the mod: the whole folder when there is no mod of that name yet,
// else each file moved over its path in the mod, in archive order, once every path was checked
// (a move that still fails, the disk's doing, stops there).
Result<void> place_staged(toolchain::ModFs& files, const StagingFolder& staging, std::string_view name,
                          const std::vector<std::string>& written) {
    const fs::path target = files.root() / std::string(name);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
        if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return ok();
        // A folder that appeared meanwhile, or a file system without the flag: merge instead.
    }
    TRY(check_destinations(files, name, written));
    std::set<std::string_view> moved;
    for (const std::string& path : written) {
        if (!moved.insert(path).second) continue;
        TRY(files.rename(fmt::format("{}/{}", staging.name(), path), fmt::format("{}/{}", name, path)));
    }
    return ok();
}

Result<std::vector<uint8_t>> inflate_entry(const platform::ZipReader& zip, uint64_t index, uint64_t declared) {
    std::vector<uint8_t> data;
    data.reserve(size_t(declared));
    TRY(zip.read(index, inflate_chunk_bytes, [&](std::span<const uint8_t> piece) -> Result<void> {
        data.insert(data.end(), piece.begin(), piece.end());
        return ok();
    }));
    return data;
}

}  // namespace

size_t remove_abandoned_import_folders(const fs::path& mods_dir) {
    size_t removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(mods_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::optional<pid_t> owner = staging_owner(name);
        if (!owner) continue;
        // A folder of a running program (another instance importing now) is its own to remove.
        if (*owner == ::getpid() || !core::process_has_ended(*owner)) continue;
        std::error_code symlink_ec;
        if (!fs::is_directory(it->symlink_status(symlink_ec)) || symlink_ec) continue;
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        if (!remove_ec) ++removed;
    }
    return removed;
}

Result<std::vector<uint8_t>> pack_mod_archive(const fs::path& mods_dir, std::string_view name) {
    const ArchiveLimits limits;
    toolchain::ModFs files(mods_dir);
    std::vector<std::string> paths = TRY(files.list(name));
    std::sort(paths.begin(), paths.end());
    const std::string prefix = fmt::format("{}/", name);
    std::vector<platform::ZipWriteEntry> entries;
    uint64_t total = 0;
    for (const std::string& path : paths) {
        if (!path.starts_with(prefix)) continue;
        const std::string entry_name = path.substr(prefix.size());
        if (entries.size() >= limits.max_entries) return Error(too_many_entries(limits));
        // Sizes are checked before the bytes are read, so no limit is passed in memory.
        std::error_code ec;
        const uint64_t size = fs::file_size(mods_dir / path, ec);
        if (!ec && size > limits.max_entry_bytes) return Error(larger_than_entry_cap(entry_name, limits));
        if (!ec && total + size > limits.max_unpacked_bytes) return Error(unpacks_too_large(limits));
        auto data = TRY(files.read(path));
        if (!data) continue;  // gone since the listing
        total += data->size();
        if (total > limits.max_unpacked_bytes) return Error(unpacks_too_large(limits));
        entries.push_back({entry_name, std::move(*data), 0100644});
    }
    if (entries.empty()) return Error::msg("'{}' is empty or does not exist", name);
    return platform::write_zip(entries);
}

Result<size_t> extract_mod_archive(const fs::path& mods_dir, std::string_view name, std::span<const uint8_t> bytes,
                                   const ArchiveLimits& limits) {
    const platform::ZipReader zip = TRY(platform::ZipReader::open(bytes));
    const uint64_t count = zip.entry_count();
    if (count > limits.max_entries) return Error(too_many_entries(limits));

    // Every limit is held to the declared sizes before a byte is written; the reader refuses
    // data that inflates past its entry's declared size.
    struct Planned {
        uint64_t index;
        std::string name;
        uint64_t size;
    };
    std::vector<Planned> vetted;
    for (uint64_t i = 0; i < count; ++i) {
        const platform::ZipEntryInfo entry = TRY(zip.entry(i));
        std::optional<std::string> written_name = vetted_name(entry);
        if (!written_name || !is_history_entry(*written_name)) continue;
        vetted.push_back({i, std::move(*written_name), entry.size});
    }
    std::vector<std::string> names;
    for (const Planned& entry : vetted) names.push_back(entry.name);
    names = without_repository_layouts(std::move(names), mods_dir / std::string(name));
    const std::set<std::string, std::less<>> kept(names.begin(), names.end());
    std::vector<Planned> planned;
    uint64_t total = 0;
    for (Planned& entry : vetted) {
        if (!kept.count(entry.name)) continue;
        if (entry.size > limits.max_entry_bytes) return Error(larger_than_entry_cap(entry.name, limits));
        total += entry.size;
        if (total > limits.max_unpacked_bytes) return Error(unpacks_too_large(limits));
        planned.push_back(std::move(entry));
    }

    std::error_code ec;
    fs::create_directories(mods_dir, ec);
    if (ec) return Error::msg("creating {}: {}", mods_dir.string(), ec.message());
    toolchain::ModFs files(mods_dir);
    const StagingFolder staging = TRY(StagingFolder::create(mods_dir));
    std::vector<std::string> written;
    for (const Planned& entry : planned) {
        // Checked as the mod's own path, so a refusal names the path the archive asked for.
        TRY(toolchain::validate_rel_path(fmt::format("{}/{}", name, entry.name)));
        const std::vector<uint8_t> data = TRY(inflate_entry(zip, entry.index, entry.size));
        TRY(files.write(fmt::format("{}/{}", staging.name(), entry.name), data, core::Flush::No));
        written.push_back(entry.name);
    }
    if (written.empty()) return Error::msg("archive contained no regular files.");
    TRY(files.sync());
    TRY(place_staged(files, staging, name, written));
    return written.size();
}

}  // namespace quorvane::privileged
