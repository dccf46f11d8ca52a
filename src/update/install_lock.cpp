#include "update/install_lock.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/single_instance.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

struct HeldLock {
    std::mutex mutex;
    // One open lock file at most: a second descriptor of the same file would be refused by the
    // first, as another process is.
    std::optional<platform::InstanceLock> lock;  // guarded by mutex
    fs::path path;                               // guarded by mutex
};

// Never destroyed: the download thread, which is not joined, may hold it while the process exits.
HeldLock& held() {
    static auto* h = new HeldLock();
    return *h;
}

}  // namespace

fs::path install_lock_path(const InstallPlan& plan) {
    fs::path lock = staging_dir_of(plan);
    return lock.replace_extension("lock");
}

Result<bool> hold_install_lock(const InstallPlan& plan) {
    const fs::path path = install_lock_path(plan);
    HeldLock& h = held();
    std::lock_guard guard(h.mutex);
    if (h.lock && h.path == path) return true;
    h.lock.reset();
    std::optional<platform::InstanceLock> taken = TRY(platform::InstanceLock::try_acquire(path));
    if (!taken) return false;
    h.lock = std::move(taken);
    h.path = path;
    return true;
}

void release_install_lock() {
    HeldLock& h = held();
    std::lock_guard guard(h.mutex);
    h.lock.reset();
    h.path.clear();
}

bool holds_install_lock() {
    HeldLock& h = held();
    std::lock_guard guard(h.mutex);
    return h.lock.has_value();
}

}  // namespace quorvane::update
