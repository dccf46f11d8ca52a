/*
 * Carries out an update's renames, links and deletes as single system calls, each put first to a
 * hook that can refuse it. Rename, link and remove ask through before(), and remove_tree deletes
 * through remove(), so each entry of a tree is a step of its own. Paths are examined with lstat,
 * so a link counts as itself. The hook is the only shared state.
 */
#include "update/file_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

void FileSteps::set_hook(FileStepHook fn) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(fn);
}

std::error_code FileSteps::before(FileStep step, const fs::path& path, const fs::path& to) const {
    FileStepHook fn;
    {
        // Copied under the lock and run after it is let go, so a hook may call set_hook or take
        // steps itself without a deadlock.
        std::lock_guard lock(m_mutex);
        fn = m_hook;
    }
    return fn ? fn(step, path, to) : std::error_code();
}

std::error_code FileSteps::rename(const fs::path& from, const fs::path& to) const {
    if (auto refused = before(FileStep::Rename, from, to)) return refused;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code();
    return {};
}

std::error_code FileSteps::link(const fs::path& from, const fs::path& to) const {
    if (auto refused = before(FileStep::Link, from, to)) return refused;
    // Unlike rename, linkat fails with EEXIST when the new name is taken; the install at exit
    // tests for that code.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno_code();
    return {};
}

std::error_code FileSteps::remove(const fs::path& path) const {
    struct stat st {};
    // Looked up before the hook is asked, so a path that is already gone never counts as a step.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : errno_code();
    if (auto refused = before(FileStep::Remove, path, {})) return refused;
    if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT)
        return errno_code();
    return {};
}

bool FileSteps::remove_tree(const fs::path& path, const std::atomic<bool>* stop) const {
    // Folders wait on the stack until everything below them is gone; a folder whose listing
    // fails is still tried, and its removal then reports what is left.
    struct Pending {
        fs::path path;
        bool listed = false;
    };
    std::vector<Pending> pending{{path}};
    bool whole = true;
    while (!pending.empty()) {
        if (stop && stop->load()) return false;
        Pending& top = pending.back();
        struct stat st {};
        if (::lstat(top.path.c_str(), &st) != 0) {
            if (errno != ENOENT) whole = false;
            pending.pop_back();
            continue;
        }
        // A folder is met twice: first to list it, then, with its children gone, to delete it. For
        // a folder a holding b and c, listed in that order, the stack grows from [a] to [a, b, c],
        // and c, b and a go in turn.
        if (S_ISDIR(st.st_mode) && !top.listed) {
            top.listed = true;
            std::vector<Pending> children;
            std::error_code ec;
            for (fs::directory_iterator it(top.path, ec), end; !ec && it != end; it.increment(ec))
                children.push_back({it->path()});
            // `top` is not used past here: the pushes below may move it.
            for (Pending& child : children) pending.push_back(std::move(child));
            continue;
        }
        const fs::path done = std::move(top.path);
        pending.pop_back();
        if (remove(done)) whole = false;
    }
    // Both tests count: something_at also says no when lstat fails for another reason, which only
    // the flag remembers.
    return whole && !something_at(path);
}

bool something_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool same_entry(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    // Inode numbers are unique only within one device, so both are compared; a missing path equals
    // nothing, not even itself.
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace quorvane::update
