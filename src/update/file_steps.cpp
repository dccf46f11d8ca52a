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

struct Hook {
    std::mutex mutex;
    FileStepHook hook;  // guarded by mutex
};

// Never destroyed: an update thread that is not joined may take a step while the process exits.
Hook& hook() {
    static auto* h = new Hook();
    return *h;
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

void set_file_step_hook(FileStepHook fn) {
    std::lock_guard lock(hook().mutex);
    hook().hook = std::move(fn);
}

std::error_code before_file_step(FileStep step, const fs::path& path, const fs::path& to) {
    FileStepHook fn;
    {
        std::lock_guard lock(hook().mutex);
        fn = hook().hook;
    }
    return fn ? fn(step, path, to) : std::error_code();
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) {
    if (auto refused = before_file_step(FileStep::Rename, from, to)) return refused;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code();
    return {};
}

std::error_code link_entry(const fs::path& from, const fs::path& to) {
    if (auto refused = before_file_step(FileStep::Link, from, to)) return refused;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno_code();
    return {};
}

std::error_code remove_entry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : errno_code();
    if (auto refused = before_file_step(FileStep::Remove, path, {})) return refused;
    if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT)
        return errno_code();
    return {};
}

bool remove_tree(const fs::path& path, const std::atomic<bool>* stop) {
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
        if (remove_entry(done)) whole = false;
    }
    return whole && !something_at(path);
}

bool something_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool same_entry(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace quorvane::update
