#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "toolchain/mod_fs.h"
#include "toolchain/object_store.h"
#include "toolchain/ref_lock.h"   // IndexStamp

namespace quorvane::toolchain {

// Who every commit of this system names, author and committer alike. The address lies in a
// domain reserved never to resolve.
constexpr std::string_view commit_author_name = "agent";
constexpr std::string_view commit_email = "agent@quorvane.invalid";
// The most committed content one diff compares, counted once per changed path.
constexpr uint64_t max_diff_bytes = uint64_t{512} << 20;

// Paths relative to the mod folder, each list in byte order.
struct RepoStatus {
    std::vector<std::string> added;
    std::vector<std::string> modified;
    std::vector<std::string> deleted;
};

struct CommitInfo {
    std::string id;
    std::string author;    // "agent <agent@quorvane.invalid>" for ours
    std::string message;
    std::optional<std::string> parent;
    int64_t time = 0;      // author time, seconds since 1970
};

// The branch HEAD leads to, and its newest commit.
struct HeadState {
    std::string ref;                  // below .git/: "refs/heads/<name>", or "HEAD" when detached
    std::optional<std::string> id;    // none: no commit yet
};

// The git repository in `<prefix>/.git` of a mod (or service) folder below the storage root. The
// working tree is the whole folder but `.git/` and any other repository inside it (a nested
// clone, a submodule, a folder laid out as a repository); a commit records all of it. Reads what
// git writes as loose objects and refs, packed refs included; packed objects are not read
// (NotFound naming the id, and the packing when there is one). A repository of another format
// (objects named by sha256, a format version above 1, refs not kept as files) is refused by
// every operation, InvalidData saying why, and left as it was. Holds nothing but its storage and
// prefix: make one per call, on any thread. Commits of one folder are serialised across the
// process; against other processes (git, another instance) the branch moves by git's lock rule
// with a reflog line, so no commit is lost from it.
class ModRepo {
public:
    ModRepo(ModStorage& storage, std::string prefix)
        : m_storage(storage), m_prefix(std::move(prefix)), m_objects(m_storage, m_prefix) {}

    // Makes the objects and refs/heads folders when missing, then writes
    // "ref: refs/heads/master\n" to HEAD when it is missing; an existing HEAD stays. A mod folder
    // that is gone is NotFound "the folder <prefix> is gone (deleted or renamed while in use);
    // nothing was written", and nothing is made.
    Result<void> init_if_missing();
    // HEAD followed to its branch. A HEAD naming anything but a branch is InvalidData
    // "unsupported HEAD: <text>", an id that is not 40 hex digits "bad object id: <text>".
    Result<HeadState> head();
    Result<std::optional<std::string>> resolve_head();
    // The working tree's files, relative to the mod folder, sorted by bytes.
    Result<std::vector<std::string>> list_worktree_files();
    // Commits the whole folder onto the branch HEAD leads to and gives the new id. An unchanged
    // tree is AlreadyExists "nothing to commit", the branch left as it was. A branch that another
    // program moved meanwhile fails with "the branch moved while committing; nothing was
    // changed". While git works on the repository (a lock of its own at the top of .git, the
    // branch's lock held past a moment, the index rewritten meanwhile) nothing is committed and
    // the refusal names the lock and its holder; the folder gone is init_if_missing's refusal.
    Result<std::string> commit(std::string_view message, int64_t time);
    Result<RepoStatus> status();
    // "A  path", "M  path", "D  path" lines joined by "\n", or "(clean)".
    static std::string status_text(const RepoStatus& status);
    // At most `max` commits, newest first, following first parents (a merge's branch side is
    // not the branch's history).
    Result<std::vector<CommitInfo>> log(uint32_t max);
    // Each changed file as "--- a/p\n+++ b/p\n" (a deleted one "+++ /dev/null") and one hunk.
    // Committed content past max_diff_bytes to compare is InvalidData.
    Result<std::string> diff();

    ObjectStore& objects() { return m_objects; }

private:
    Result<std::string> commit_locked(std::string_view message, int64_t time);
    Result<void> move_branch(const HeadState& from, const IndexStamp& idle, const std::string& id,
                             std::string_view message, int64_t time);
    Result<void> check_format();
    Result<std::optional<std::string>> read_ref(std::string_view ref);
    Result<std::map<std::string, std::string>> committed_files(const std::optional<std::string>& head);
    std::string mod_path(std::string_view path) const;

    ModStorage& m_storage;   // outlives the repository
    std::string m_prefix;    // the mod folder below the storage root, no trailing '/'
    ObjectStore m_objects;
};

}  // namespace quorvane::toolchain
