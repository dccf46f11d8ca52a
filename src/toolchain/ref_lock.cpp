#include "toolchain/ref_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "toolchain/lock_owner.h"

namespace quorvane::toolchain {
namespace {

using core::Fd;

constexpr auto lock_poll = std::chrono::milliseconds(5);
constexpr std::string_view lock_suffix = ".lock";
// git's own folders are shallow; a sweep goes no deeper than this below the repository folder.
constexpr int max_sweep_depth_levels = 32;
constexpr mode_t git_file_mode = 0666;   // less the umask, as git makes its files

// "refs/heads/main" as its folder "refs/heads" and its name "main"; "HEAD" has no folder.
std::pair<std::string_view, std::string_view> split_ref(std::string_view ref) {
    const size_t slash = ref.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), ref};
    return {ref.substr(0, slash), ref.substr(slash + 1)};
}

// "<git><below>" without the trailing '/' of an empty `below`.
std::string folder_below(std::string_view git, std::string_view below) {
    std::string folder(git);
    if (below.empty()) {
        if (folder.ends_with('/')) folder.pop_back();
        return folder;
    }
    return folder + std::string(below);
}

Result<void> write_whole(int fd, std::string_view bytes, const std::string& shown) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::from_errno(n < 0 ? errno : EIO, fmt::format("writing {}", shown));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

// A listing of the open folder from its first entry. A dup would share the folder's read offset,
// and a second listing through it would start where the first ended and see nothing.
core::Dir list_folder(int folder) {
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return core::Dir();
    core::Dir dir(::fdopendir(listing_fd));
    if (!dir) ::close(listing_fd);
    return dir;
}

// Only a file whose name says it was made here, by a process that has ended, is nobody's.
bool is_abandoned(std::string_view name) {
    const std::optional<OwnerRecord> record = owner_of(name);
    return record && record->owner == Owner::Ended;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The twin of the lock `lock` in the open folder: the owned name linked to the same file.
std::optional<std::string> twin_of(int folder, const std::string& lock) {
    struct stat st {};
    if (::fstatat(folder, lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink < 2) return std::nullopt;
    const core::Dir dir = list_folder(folder);
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_owned_name(entry->d_name)) continue;
        struct stat twin {};
        if (::fstatat(folder, entry->d_name, &twin, AT_SYMLINK_NOFOLLOW) == 0 && twin.st_ino == st.st_ino)
            return std::string(entry->d_name);
    }
    return std::nullopt;
}

// Why a commit stops at the lock `lock` (in the open folder, shown as `shown`): who holds it,
// as far as the lock says, and what the user can do.
Error git_at_work(int folder, const std::string& lock, std::string_view shown) {
    const std::optional<std::string> twin = twin_of(folder, lock);
    const std::optional<OwnerRecord> record = twin ? owner_of(*twin) : std::nullopt;
    std::string holder;
    if (!record)
        holder = fmt::format("{} exists (if no git command is running, one that stopped midway left it: remove the file)",
                             shown);
    else if (record->owner == Owner::Elsewhere)
        holder = fmt::format("{} is held by process {} of this program on another machine or in another process "
                             "namespace (if that no longer runs, remove the file)",
                             shown, record->pid);
    else
        holder = fmt::format("{} is held by process {} of this program, which is committing", shown, record->pid);
    return Error::msg("git is working in this repository: {}; nothing was committed", holder);
}

struct Listed {
    std::vector<std::string> folders;
    size_t removed = 0;
};

// In one open folder: the locks whose twin names a process of this machine and namespace that has
// ended go, then every file such a process left. The sub-folders are collected for a sweep.
Listed remove_abandoned_in(int folder) {
    Listed listed;
    const core::Dir dir = list_folder(folder);
    if (!dir) return listed;
    std::vector<std::string> abandoned;
    std::set<ino_t> twins;
    std::vector<std::pair<std::string, ino_t>> locks;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Most entries are objects: told apart by name and type alone, without a stat each.
        if (entry->d_type == DT_DIR) {
            listed.folders.emplace_back(name);
            continue;
        }
        if (entry->d_type != DT_UNKNOWN && !is_owned_name(name) && !name.ends_with(lock_suffix)) continue;
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            listed.folders.emplace_back(name);
        } else if (S_ISREG(st.st_mode) && is_abandoned(name)) {
            abandoned.emplace_back(name);
            if (st.st_nlink > 1) twins.insert(st.st_ino);
        } else if (S_ISREG(st.st_mode) && name.ends_with(lock_suffix) && st.st_nlink > 1) {
            locks.emplace_back(name, st.st_ino);
        }
    }
    for (const auto& [name, inode] : locks) {
        if (!twins.count(inode)) continue;
        // Looked at once more right before it goes: a live lock made meanwhile is another file.
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != inode) continue;
        if (::unlinkat(folder, name.c_str(), 0) == 0) ++listed.removed;
    }
    for (const std::string& name : abandoned)
        if (::unlinkat(folder, name.c_str(), 0) == 0) ++listed.removed;
    return listed;
}

// A new file `name` in the folder holding `content`, flushed; gives its inode, and is gone
// again when any step fails.
Result<ino_t> create_filled(int folder, const std::string& name, std::string_view content, const std::string& shown) {
    Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, git_file_mode));
    if (!file) return Error::from_errno(errno, fmt::format("creating the lock of {}", shown));
    auto filled = [&]() -> Result<ino_t> {
        TRY(write_whole(file.get(), content, shown));
        if (::fsync(file.get()) != 0) return Error::from_errno(errno, fmt::format("flushing the lock of {}", shown));
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return Error::from_errno(errno, fmt::format("reading the lock of {}", shown));
        return st.st_ino;
    }();
    if (!filled) ::unlinkat(folder, name.c_str(), 0);
    return filled;
}

bool refuses_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == EMLINK; }

}  // namespace

RefLock::RefLock(Fd folder, std::string name, std::string staging, ino_t inode, std::string shown)
    : m_folder(std::move(folder)),
      m_name(std::move(name)),
      m_staging(std::move(staging)),
      m_inode(inode),
      m_shown(std::move(shown)),
      m_held(true) {}

RefLock::RefLock(RefLock&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_name(std::move(other.m_name)),
      m_staging(std::move(other.m_staging)),
      m_inode(other.m_inode),
      m_shown(std::move(other.m_shown)),
      m_held(std::exchange(other.m_held, false)) {}

RefLock::~RefLock() { release(); }

void RefLock::release() {
    if (!m_held) return;
    m_held = false;
    const std::string lock = m_name + std::string(lock_suffix);
    struct stat st {};
    if (::fstatat(m_folder.get(), lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == m_inode)
        ::unlinkat(m_folder.get(), lock.c_str(), 0);
    if (!m_staging.empty()) ::unlinkat(m_folder.get(), m_staging.c_str(), 0);
}

Result<RefLock> RefLock::take(ModStorage& storage, std::string_view git, std::string_view ref, std::string_view content) {
    const auto [below, name] = split_ref(ref);
    const std::string folder_path = folder_below(git, below);
    const std::string shown = std::string(git) + std::string(ref);
    TRY(storage.make_folder(folder_path));
    Fd folder = TRY(storage.open_folder(folder_path));
    const std::string lock = std::string(name) + std::string(lock_suffix);
    std::string staging = next_owned_name();
    ino_t inode = TRY(create_filled(folder.get(), staging, content, shown));
    const auto deadline = std::chrono::steady_clock::now() + ref_lock_wait;
    while (true) {
        if (!staging.empty()) {
            if (::linkat(folder.get(), staging.c_str(), folder.get(), lock.c_str(), 0) == 0)
                return RefLock(std::move(folder), std::string(name), std::move(staging), inode, shown);
            const int err = errno;
            if (err != EEXIST) {
                ::unlinkat(folder.get(), staging.c_str(), 0);
                if (!refuses_hard_links(err)) return Error::from_errno(err, fmt::format("creating {}.lock", shown));
                // A file system without hard links: the lock is made as git makes it, and a kill
                // leaves one that looks like git's own.
                staging.clear();
                continue;
            }
        } else {
            auto made = create_filled(folder.get(), lock, content, shown);
            if (made) return RefLock(std::move(folder), std::string(name), std::string(), *made, shown);
            if (made.error().kind() != ErrorKind::AlreadyExists) return std::move(made).error();
        }
        // A lock a kill of ours left goes at once; anyone else's is waited on.
        if (remove_abandoned_in(folder.get()).removed > 0) continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!staging.empty()) ::unlinkat(folder.get(), staging.c_str(), 0);
            return git_at_work(folder.get(), lock, shown + std::string(lock_suffix));
        }
        std::this_thread::sleep_for(lock_poll);
    }
}

Result<void> RefLock::commit() {
    const std::string lock = m_name + std::string(lock_suffix);
    if (::renameat(m_folder.get(), lock.c_str(), m_folder.get(), m_name.c_str()) != 0) {
        const int err = errno;
        release();
        return Error::from_errno(err, fmt::format("moving {}.lock over {}", m_shown, m_shown));
    }
    m_held = false;
    (void)::fsync(m_folder.get());
    if (!m_staging.empty()) ::unlinkat(m_folder.get(), m_staging.c_str(), 0);
    return ok();
}

Result<void> append_reflog(ModStorage& storage, std::string_view git, std::string_view ref, std::string_view line) {
    const auto [below, name] = split_ref(ref);
    const std::string folder_path = folder_below(git, below.empty() ? std::string("logs") : "logs/" + std::string(below));
    const std::string shown = fmt::format("{}logs/{}", git, ref);
    TRY(storage.make_folder(folder_path));
    const Fd folder = TRY(storage.open_folder(folder_path));
    const std::string file_name(name);
    Fd file(::openat(folder.get(), file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     git_file_mode));
    if (!file) return Error::from_errno(errno, fmt::format("opening {}", shown));
    return write_whole(file.get(), line, shown);
}

bool IndexStamp::operator==(const IndexStamp& other) const {
    return present == other.present && dev == other.dev && ino == other.ino && size == other.size &&
           same_time(mtime, other.mtime) && same_time(ctime, other.ctime);
}

Result<IndexStamp> check_git_idle(ModStorage& storage, std::string_view git, std::string_view ref, OwnLocks own) {
    auto opened = storage.open_folder(folder_below(git, ""));
    if (!opened) {
        if (opened.error().kind() == ErrorKind::NotFound) return IndexStamp{};
        return std::move(opened).error();
    }
    const Fd folder = std::move(opened).value();
    const std::string branch_lock = std::string(ref) + std::string(lock_suffix);
    // The first lock git holds, as a path below the repository folder; none when git is idle.
    auto held_lock = [&]() -> Result<std::optional<std::string>> {
        const core::Dir dir = list_folder(folder.get());
        if (!dir) return Error::from_errno(errno, fmt::format("listing {}", git));
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name.size() <= lock_suffix.size() || !name.ends_with(lock_suffix)) continue;
            if (own == OwnLocks::Held && (name == "HEAD.lock" || name == branch_lock)) continue;
            return std::optional<std::string>(name);
        }
        if (errno != 0) return Error::from_errno(errno, fmt::format("listing {}", git));
        if (own == OwnLocks::Absent && ref != "HEAD") {
            struct stat st {};
            if (::fstatat(folder.get(), branch_lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                return std::optional<std::string>(branch_lock);
        }
        return std::optional<std::string>();
    };
    // git holds some locks for a moment (a status refreshing the index, a ref update): those are
    // waited out. One held past that belongs to a command at work, or to one that stopped midway.
    const auto deadline = std::chrono::steady_clock::now() + ref_lock_wait;
    while (true) {
        const std::optional<std::string> lock = TRY(held_lock());
        if (!lock) break;
        if (own == OwnLocks::Held || std::chrono::steady_clock::now() >= deadline) {
            // A branch lock's twin lies beside it, in the branch's folder.
            const auto [below, name] = split_ref(*lock);
            Fd at = below.empty() ? Fd(::dup(folder.get())) : TRY(storage.open_folder(folder_below(git, below)));
            return git_at_work(at.get(), std::string(name), std::string(git) + *lock);
        }
        std::this_thread::sleep_for(lock_poll);
    }
    IndexStamp stamp;
    struct stat st {};
    if (::fstatat(folder.get(), "index", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        stamp = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    } else if (errno != ENOENT) {
        return Error::from_errno(errno, fmt::format("reading {}index", git));
    }
    return stamp;
}

Result<void> check_git_still_idle(ModStorage& storage, std::string_view git, std::string_view ref,
                                  const IndexStamp& before) {
    const IndexStamp now = TRY(check_git_idle(storage, git, ref, OwnLocks::Held));
    if (!(now == before))
        return Error::msg("git is working in this repository: {}index changed while committing; nothing was committed",
                          git);
    return ok();
}

size_t sweep_abandoned_staging(ModStorage& storage, std::string_view git) {
    auto top = storage.open_folder(folder_below(git, ""));
    if (!top) return 0;
    struct Pending {
        Fd folder;
        int depth;
    };
    std::vector<Pending> pending;
    pending.push_back({std::move(*top), 0});
    size_t removed = 0;
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        Listed listed = remove_abandoned_in(at.folder.get());
        removed += listed.removed;
        if (at.depth >= max_sweep_depth_levels) continue;
        for (const std::string& name : listed.folders) {
            Fd child(::openat(at.folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child) pending.push_back({std::move(child), at.depth + 1});
        }
    }
    return removed;
}

}  // namespace quorvane::toolchain
