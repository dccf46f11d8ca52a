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

bool is_staging_name(std::string_view name) {
    if (name.starts_with(storage_staging_prefix)) return true;
    // The older form ".<name>.tmp.<pid>.<counter>", from saves before the short names.
    if (!name.starts_with('.')) return false;
    const size_t tmp = name.rfind(".tmp.");
    if (tmp == std::string_view::npos || tmp == 0) return false;
    std::string_view rest = name.substr(tmp + 5);
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
    auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    return digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

size_t remove_stale_in(const fs::path& folder, fs::file_time_type before, int depth) {
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kind_ec;
        const fs::file_status status = entry.symlink_status(kind_ec);
        if (kind_ec) continue;
        if (fs::is_directory(status)) {
            if (depth < max_cleanup_depth) removed += remove_stale_in(entry.path(), before, depth + 1);
            continue;
        }
        if (!fs::is_regular_file(status) || !is_staging_name(entry.path().filename().string())) continue;
        std::error_code time_ec;
        const auto changed = fs::last_write_time(entry.path(), time_ec);
        if (time_ec || changed >= before) continue;
        std::error_code remove_ec;
        if (fs::remove(entry.path(), remove_ec)) ++removed;
    }
    return removed;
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
                                 std::span<const uint8_t> bytes) {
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
    std::string staging;
    Fd fd;
    for (int attempt = 0; attempt < max_staging_attempts && !fd; ++attempt) {
        staging = fmt::format("{}{}", storage_staging_prefix, g_staging_counter.fetch_add(1));
        fd = Fd(::openat(parent.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) return os_error("creating staging file", staging, errno);
    }
    if (!fd) return Error::msg("could not reserve save staging file");
    auto filled = [&]() -> Result<void> {
        if (target_mode && ::fchmod(fd.get(), *target_mode) != 0) return os_error("copying permissions to", staging, errno);
        TRY(write_all(fd.get(), bytes));
        if (::fsync(fd.get()) != 0) return os_error("flushing", staging, errno);
        // renameat replaces a link of that name put there meanwhile; it never writes through one.
        if (::renameat(parent.get(), staging.c_str(), parent.get(), name.c_str()) != 0)
            return os_error("moving the staging file over", name, errno);
        return ok();
    }();
    if (!filled) {
        fd = Fd();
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

size_t remove_stale_staging_files(const fs::path& root, fs::file_time_type before) {
    return remove_stale_in(root, before, 0);
}

}  // namespace quorvane::host
