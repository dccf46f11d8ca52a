#include "host/storage_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/fd.h"
#include "core/file_lock.h"
#include "core/owned.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

using core::Fd;

// Large values are written in pieces so that no single write call is asked for more than this.
constexpr size_t write_chunk_bytes = size_t{1} << 20;
constexpr int max_staging_attempts = 16;
// Folders deeper than this below the root are not searched for stale staging files.
constexpr int max_cleanup_depth = 16;

std::atomic<uint64_t> g_staging_counter{0};

Error os_error(std::string_view what, std::string_view name, int err) {
    return Error::msg("{} {}: {}", what, name, errno_text(err));
}

enum class Create { No, Yes };

// The descriptor of the folder that holds the entry `names` (all but the last name), reached
// from the root one component at a time without following links.
Result<Fd> open_parent(const fs::path& root, std::span<const std::string_view> names, Create create) {
    if (root.empty()) return Error::msg("no storage folder is set");
    if (names.empty()) return Error::msg("the key names no entry");
    if (create == Create::Yes) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return Error::msg("creating folder {}: {}", root.string(), ec.message());
    }
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_error("opening storage folder", root.string(), errno);
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string name(names[i]);
        int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create == Create::Yes) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return os_error("creating folder", name, errno);
            next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // ELOOP and ENOTDIR: a link or a file where a folder should be.
            if (errno == ELOOP || errno == ENOTDIR) return Error::msg("folder {} is a link or no folder", name);
            return os_error("opening folder", name, errno);
        }
        dir = Fd(next);
    }
    return dir;
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t chunk = std::min(bytes.size() - done, write_chunk_bytes);
        const ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::msg("writing the staging file: {}", errno_text(errno));
        }
        if (n == 0) return Error::msg("writing the staging file: no progress");
        done += static_cast<size_t>(n);
    }
    return ok();
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class StagingForm { None, Locked, Legacy };

// ".qvsave.<pid>.<counter>" is today's, held under a lock while it is written. ".qvsave.<counter>"
// and ".<name>.tmp.<pid>.<counter>" are earlier versions', written without one.
StagingForm staging_form(std::string_view name) {
    if (name.starts_with(storage_staging_prefix)) {
        const std::string_view rest = name.substr(storage_staging_prefix.size());
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return all_digits(rest) ? StagingForm::Legacy : StagingForm::None;
        return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1)) ? StagingForm::Locked
                                                                                    : StagingForm::None;
    }
    if (!name.starts_with('.')) return StagingForm::None;
    const size_t tmp = name.rfind(".tmp.");
    if (tmp == std::string_view::npos || tmp == 0) return StagingForm::None;
    std::string_view rest = name.substr(tmp + 5);
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return StagingForm::None;
    return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1)) ? StagingForm::Legacy
                                                                                : StagingForm::None;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir` still names the open file `fd`.
bool names_open_file(int dir, const std::string& name, int fd) {
    struct stat at_name {}, opened {};
    return ::fstatat(dir, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           same_file(at_name, opened);
}

// Removes the staging file `name` of `dir` when its writer is gone. The lock taken first shuts
// out a writer that has only just made the file: it finds the lock taken, or the name gone, and
// moves to another name. While it is held, no live writer can rename the file, so the name that
// was checked is still the file's when it is removed.
bool remove_if_abandoned(int dir, const std::string& name, StagingForm form, std::chrono::system_clock::time_point now) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto taken = core::try_lock_file(fd.get(), core::FileLock::Exclusive);
    if (!taken.ok() || !*taken) return false;
    if (form == StagingForm::Legacy) {
        // Modification times count from the Unix epoch, as the system clock does.
        const std::chrono::system_clock::time_point changed(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - changed < legacy_staging_age) return false;
    }
    if (!names_open_file(dir, name, fd.get())) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0;
}

size_t remove_stale_in(const fs::path& folder, std::chrono::system_clock::time_point now, int depth) {
    size_t removed = 0;
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kind_ec;
        const fs::file_status status = entry.symlink_status(kind_ec);
        if (kind_ec) continue;
        if (fs::is_directory(status)) {
            if (depth < max_cleanup_depth) removed += remove_stale_in(entry.path(), now, depth + 1);
            continue;
        }
        const std::string name = entry.path().filename().string();
        const StagingForm form = staging_form(name);
        if (!fs::is_regular_file(status) || form == StagingForm::None) continue;
        if (remove_if_abandoned(dir.get(), name, form, now)) ++removed;
    }
    return removed;
}

// Creates a staging file of this save in `parent` and locks it: the file and its name, or an
// error. A name whose file a sweep took meanwhile is given up for the next.
Result<std::pair<Fd, std::string>> reserve_staging(int parent) {
    for (int attempt = 0; attempt < max_staging_attempts; ++attempt) {
        std::string staging = fmt::format("{}{}.{}", storage_staging_prefix, ::getpid(), g_staging_counter.fetch_add(1));
        Fd fd(::openat(parent, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EEXIST) continue;
            return os_error("creating staging file", staging, errno);
        }
        auto locked = core::try_lock_file(fd.get(), core::FileLock::Exclusive);
        // A file system without locks (ENOLCK) still saves: a sweep there cannot lock either,
        // so it removes nothing.
        if (!locked.ok()) return std::pair{std::move(fd), std::move(staging)};
        // Locked, and the name still ours: from here on no sweep can take the file.
        if (*locked && names_open_file(parent, staging, fd.get())) return std::pair{std::move(fd), std::move(staging)};
    }
    return Error::msg("could not reserve save staging file");
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>> read_storage_entry(const fs::path& root,
                                                               std::span<const std::string_view> names,
                                                               uint64_t max_bytes) {
    auto parent = open_parent(root, names, Create::No);
    if (!parent) {
        // A folder of the key that does not exist means the entry does not either.
        std::error_code ec;
        if (!fs::exists(root, ec) && !ec) return std::optional<std::vector<uint8_t>>();
        return std::move(parent).error();
    }
    const std::string name(names.back());
    // Non-blocking, so that a FIFO planted in the folder cannot stall the frame.
    Fd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
        if (errno == ELOOP) return Error::msg("entry {} is a link", name);
        return os_error("opening entry", name, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error("reading entry", name, errno);
    if (!S_ISREG(st.st_mode)) return Error::msg("entry {} is not a file", name);
    const uint64_t n = std::min<uint64_t>(max_bytes, uint64_t(st.st_size));
    std::vector<uint8_t> bytes(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, n - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error("reading entry", name, errno);
        }
        if (got == 0) break;  // the file shrank since fstat
        done += size_t(got);
    }
    bytes.resize(done);
    return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

Result<void> write_storage_entry(const fs::path& root, std::span<const std::string_view> names,
                                 std::span<const uint8_t> bytes, const StagingHook& before_rename) {
    // An entry under a staging name would be swept at the next start as an unfinished save.
    if (!names.empty() && staging_form(names.back()) != StagingForm::None)
        return Error::msg("entry name {} is kept for unfinished saves", names.back());
    Fd parent = TRY(open_parent(root, names, Create::Yes));
    const std::string name(names.back());
    std::optional<mode_t> target_mode;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Error::msg("entry {} is a link", name);
        if (!S_ISREG(st.st_mode)) return Error::msg("save destination is not a file");
        target_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return os_error("looking at entry", name, errno);
    }
    // The staging name is short, so any name the folder can hold can be saved beside it.
    // Named references, not a structured binding: clang before 16 cannot capture one in a lambda.
    auto reserved = TRY(reserve_staging(parent.get()));
    Fd& fd = reserved.first;
    const std::string& staging = reserved.second;
    auto filled = [&]() -> Result<void> {
        if (target_mode && ::fchmod(fd.get(), *target_mode) != 0) return os_error("copying permissions to", staging, errno);
        TRY(write_all(fd.get(), bytes));
        if (::fsync(fd.get()) != 0) return os_error("flushing", staging, errno);
        if (before_rename) {
            fs::path shown = root;
            for (size_t i = 0; i + 1 < names.size(); ++i) shown /= fs::path(names[i]);
            before_rename(shown / staging);
        }
        // The file stays open, and so locked, until it has the entry's name. renameat replaces a
        // link of that name put there meanwhile; it never writes through one.
        if (::renameat(parent.get(), staging.c_str(), parent.get(), name.c_str()) != 0)
            return os_error("moving the staging file over", name, errno);
        return ok();
    }();
    if (!filled) {
        // Removed while still locked, so a sweep never finds it free under its name.
        ::unlinkat(parent.get(), staging.c_str(), 0);
        return filled;
    }
    return ok();
}

Result<void> delete_storage_entry(const fs::path& root, std::span<const std::string_view> names) {
    Fd parent = TRY(open_parent(root, names, Create::No));
    const std::string name(names.back());
    // unlinkat without AT_REMOVEDIR refuses folders, so a key naming one fails like a missing entry.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return os_error("removing entry", name, errno);
    return ok();
}

size_t remove_stale_staging_files(const fs::path& root) {
    return remove_stale_in(root, std::chrono::system_clock::now(), 0);
}

}  // namespace quorvane::host
