#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

#include "core/fd.h"
#include "core/result.h"
#include "toolchain/mod_fs.h"   // ModStorage

// A ref moved by git's own lock rule, so that git and we can commit on one branch and neither
// drops the other's commit: `<ref>.lock` is made beside the ref only if it does not exist, the
// ref is looked at again while the lock is held, and the lock is then renamed over the ref. A
// lock that git holds is waited on a little, then respected.
//
// Our lock is the hard link of a flushed file beside it named by next_owned_name: the lock has
// its whole content the moment it exists, and the twin's name says which process holds it and
// where that runs. A lock whose twin names a process of this machine and namespace that has
// ended was left by a kill of ours and is removed; git's locks have no such twin, and a copy's in
// another namespace or on another machine names a place not ours: neither is ever touched.
namespace quorvane::toolchain {

// How long a commit waits for a lock another program holds (git holds one for milliseconds).
constexpr auto ref_lock_wait = std::chrono::milliseconds(500);

class RefLock {
public:
    // Takes the lock of `ref` ("HEAD" or "refs/heads/<name>") in the repository folder `git`
    // ("<mod>/.git/"), holding `content`, what the ref becomes when the lock is committed. A
    // lock held past ref_lock_wait fails naming the lock file and its holder ("git is working in
    // this repository: …; nothing was committed"), nothing changed.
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

// What git's index was when a commit began, to tell whether git rewrote it before the commit
// ends: a checkout or reset that began and ended between two looks.
struct IndexStamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const IndexStamp& other) const;
};

// Whether the commit asking holds the locks of HEAD and its branch itself.
enum class OwnLocks { Absent, Held };

// Refuses while git works on the repository folder `git`: a lock at its top (index.lock,
// packed-refs.lock, HEAD.lock, …) or the lock of `ref`, the branch HEAD leads to, means a
// checkout, reset, merge, gc or commit of git's is midway, and a commit now would record its
// half-written files and move a branch git is leaving. A lock that goes within ref_lock_wait was
// git's for a moment and is waited out. The refusal names the lock and its holder: "git is
// working in this repository: <lock> exists (…); nothing was committed". Held: the HEAD and
// branch locks are the caller's and skipped, and nothing is waited for. A repository folder that
// does not exist yet is idle.
Result<IndexStamp> check_git_idle(ModStorage& storage, std::string_view git, std::string_view ref, OwnLocks own);
// The same while the caller holds HEAD's and the branch's locks, and the index as it was at the
// start: a command that began and ended meanwhile left it rewritten.
Result<void> check_git_still_idle(ModStorage& storage, std::string_view git, std::string_view ref,
                                  const IndexStamp& before);

// Removes what killed commits of ours left in the repository folder `git`: the files of processes
// of this machine and namespace that have ended (a half-written object, a lock's twin) and the
// locks they held. What a running process holds, and what was made elsewhere or by git, stays.
// Best effort; returns how many files went.
size_t sweep_abandoned_staging(ModStorage& storage, std::string_view git);

}  // namespace quorvane::toolchain
