#pragma once
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/result.h"
#include "platform/single_instance.h"
#include "update/install_plan.h"

// The lock beside an installation. A running copy holds it while it stages beside the
// installation, keeps a staged copy for the install at exit, recovers an install cut short, or
// installs; any other copy started from the same folder then leaves the update's names
// (".N.update", ".N.previous", ".E.old" and the rest) alone. The kernel drops it when the
// process ends, however it ends.
namespace quorvane::update {

// ".N.lock" beside the plan's directory D.
std::filesystem::path install_lock_path(const InstallPlan&);

// The lock as one update service holds it. Any thread.
class InstallLockHolder {
public:
    // Takes the plan's lock without waiting, or finds it held here already. False when another
    // holder has it (another process, or another holder in this one); an error when the lock
    // file cannot be opened (a folder this copy cannot write, for one).
    Result<bool> hold(const InstallPlan&);
    // Lets the lock go, when held.
    void release();
    bool held() const;

private:
    mutable std::mutex m_mutex;
    // One open lock file at most: a second descriptor of the same file would be refused by the
    // first, as another process is.
    std::optional<platform::InstanceLock> m_lock;  // guarded by m_mutex
    std::filesystem::path m_path;                  // guarded by m_mutex
};

}  // namespace quorvane::update
