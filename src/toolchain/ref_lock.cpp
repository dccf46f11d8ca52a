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

#include "core/atomic_file.h"
#include "core/subprocess.h"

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

bool is_abandoned_staging(std::string_view name) {
    if (!core::is_save_staging_name(name)) return false;
    const std::optional<int> owner = core::staging_name_owner(name);
    return owner && core::process_has_ended(*owner);
}

struct Listed {
    std::vector<std::string> folders;
    size_t removed = 0;
};

// In one open folder: the locks whose twin is the staging file of an ended process go, then
// every staging file of an ended process. The sub-folders are collected for a sweep.
Listed remove_abandoned_in(int folder) {
    Listed listed;
    const int listing_fd = ::dup(folder);
    if (listing_fd < 0) return listed;
    core::Dir dir(::fdopendir(listing_fd));
    if (!dir) {
        ::close(listing_fd);
        return listed;
    }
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
        if (entry->d_type != DT_UNKNOWN && !core::is_save_staging_name(name) && !name.ends_with(lock_suffix)) continue;
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            listed.folders.emplace_back(name);
        } else if (S_ISREG(st.st_mode) && is_abandoned_staging(name)) {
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
    std::string staging = core::next_staging_name();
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
            return Error::msg(
                "{}.lock exists: another git command is updating the branch (or one that crashed left the lock: "
                "remove the file once none runs); nothing was changed",
                shown);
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
