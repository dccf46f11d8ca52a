/*
 * Keeps at most one lock open per holder, remembered with the path it was taken for, and
 * serialises callers with a mutex.
 */
#include "update/install_lock.h"

#include <utility>

namespace quorvane::update {

namespace fs = std::filesystem;

fs::path install_lock_path(const InstallPlan& plan) {
    fs::path lock = staging_dir_of(plan);
    return lock.replace_extension("lock");
}

Result<bool> InstallLockHolder::hold(const InstallPlan& plan) {
    const fs::path path = install_lock_path(plan);
    std::lock_guard guard(m_mutex);
    if (m_lock && m_path == path) return true;
    // A lock for another path goes before the new attempt, so a refusal or an error leaves nothing
    // held.
    m_lock.reset();
    std::optional<platform::InstanceLock> taken = TRY(platform::InstanceLock::try_acquire(path));
    if (!taken) return false;
    m_lock = std::move(taken);
    m_path = path;
    return true;
}

void InstallLockHolder::release() {
    std::lock_guard guard(m_mutex);
    m_lock.reset();
    m_path.clear();
}

bool InstallLockHolder::held() const {
    std::lock_guard guard(m_mutex);
    return m_lock.has_value();
}

}  // namespace quorvane::update
