#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/fd.h"
#include "core/result.h"
#include "toolchain/mod_fs.h"   // ModStorage

// A ref moved by git's own lock rule, so that git and we can commit on one branch and neither
// drops the other's commit: `<ref>.lock` is made beside the ref only if it does not exist, the
// ref is looked at again while the lock is held, and the lock is then renamed over the ref. A
// lock that git holds is waited on a little, then respected.
//
// Our lock is the hard link of a flushed staging file ".qvtmp.<pid>.<n>" beside it: the lock has
// its whole content the moment it exists, and the staging name says which process holds it. A
// lock whose staging name belongs to a process that has ended was left by a kill of ours and is
// removed; git's locks have no such twin and are never touched.
namespace quorvane::toolchain {

// How long a commit waits for a lock another program holds (git holds one for milliseconds).
constexpr auto ref_lock_wait = std::chrono::milliseconds(500);

class RefLock {
public:
    // Takes the lock of `ref` ("HEAD" or "refs/heads/<name>") in the repository folder `git`
    // ("<mod>/.git/"), holding `content`, what the ref becomes when the lock is committed. A
    // lock held past ref_lock_wait fails naming the lock file, nothing changed.
    static Result<RefLock> take(ModStorage& storage, std::string_view git, std::string_view ref,
                                std::string_view content);
    RefLock(RefLock&& other) noexcept;
    RefLock& operator=(RefLock&&) = delete;
    ~RefLock();   // an uncommitted lock is let go and the ref stays as it was

    // Renames the lock over the ref and flushes the folder; the lock is gone either way.
    Result<void> commit();

private:
    RefLock(core::Fd folder, std::string name, std::string staging, ino_t inode, std::string shown);
    void release();

    core::Fd m_folder;       // the ref's folder
    std::string m_name;      // the ref's file name in it
    std::string m_staging;   // the lock's twin, empty when the lock was made without one
    ino_t m_inode = 0;       // the lock file's, so a lock someone else made in its place stays
    std::string m_shown;     // the ref's path below the storage root, for messages
    bool m_held = false;
};

// Appends `line` to the reflog of `ref` ("<git>logs/<ref>"), made when missing.
Result<void> append_reflog(ModStorage& storage, std::string_view git, std::string_view ref, std::string_view line);

// Removes what killed commits of ours left in the repository folder `git`: staging files of
// processes that have ended (a half-written object, a lock's twin) and the locks they held.
// Staging files of running processes stay. Best effort; returns how many files went.
size_t sweep_abandoned_staging(ModStorage& storage, std::string_view git);

}  // namespace quorvane::toolchain
