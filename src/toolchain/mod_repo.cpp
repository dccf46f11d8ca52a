#include "toolchain/mod_repo.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/bytes.h"
#include "core/lines.h"
#include "core/utf8.h"
#include "toolchain/line_diff.h"
#include "toolchain/ref_lock.h"
#include "toolchain/repo_format.h"

namespace quorvane::toolchain {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view fresh_head = "ref: refs/heads/master\n";
constexpr std::string_view branch_prefix = "refs/heads/";
// What a reflog line names as the old id of a branch that had no commit.
constexpr std::string_view no_commit_id = "0000000000000000000000000000000000000000";

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trim_end(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return {};
    // trim_unicode trims both ends; keep the leading part as it was.
    return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// One lock per real mod folder, for the whole of a commit, its file I/O included: the shell's
// commit (main thread) and the agent's (its worker) could otherwise both build on one parent,
// and the later ref write would drop the other commit from the branch. Folders are few; their
// locks live as long as the process.
std::mutex& commit_lock_for(const fs::path& folder) {
    static std::mutex registry_mutex;
    static std::map<fs::path, std::unique_ptr<std::mutex>> locks;   // guarded by registry_mutex
    std::lock_guard guard(registry_mutex);
    auto& lock = locks[folder];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

// The id `packed-refs` gives `ref`, where git keeps refs after `git pack-refs` or `git gc`.
Result<std::optional<std::string>> packed_ref(std::string_view packed, std::string_view ref) {
    for (std::string_view line : core::lines(packed)) {
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || line.substr(space + 1) != ref) continue;
        return std::optional<std::string>(TRY(checked_object_id(line.substr(0, space))));
    }
    return std::optional<std::string>();
}

// The subject as git writes it into a reflog line: the message's first line, each run of white
// space one blank, none at the ends.
std::string reflog_subject(std::string_view message) {
    std::string out;
    bool blank = false;
    for (const char c : message.substr(0, message.find('\n'))) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// One reflog line for a commit moving a branch from `old_id` to `new_id`, in git's format.
std::string reflog_line(const std::optional<std::string>& old_id, std::string_view new_id, int64_t time,
                        std::string_view message) {
    return fmt::format("{} {} {} <{}> {} +0000\t{}: {}\n", old_id ? std::string_view(*old_id) : no_commit_id, new_id,
                       commit_author_name, commit_email, time, old_id ? "commit" : "commit (initial)",
                       reflog_subject(message));
}

}  // namespace

std::string ModRepo::mod_path(std::string_view path) const {
    return m_prefix.empty() ? std::string(path) : fmt::format("{}/{}", m_prefix, path);
}

Result<void> ModRepo::check_format() {
    auto config = TRY(m_storage.read(m_objects.git() + "config"));
    if (!config) return ok();
    if (auto refusal = format_refusal(parse_repository_format(core::bytes_text(*config))))
        return Error(ErrorKind::InvalidData, std::move(*refusal));
    return ok();
}

Result<void> ModRepo::init_if_missing() {
    TRY(require_folder(m_storage, m_prefix));
    // A repository we cannot write is left exactly as it is, its missing folders too.
    TRY(check_format());
    const std::string git = m_objects.git();
    // git takes a folder for a repository only when these stand beside HEAD. The first commit
    // would make them, but the user may look with git before that. They come first, so a HEAD
    // on disk always means a repository git accepts.
    for (std::string_view below : {"objects", "refs/heads"}) TRY(m_storage.make_folder(git + std::string(below)));
    const std::string head_path = git + "HEAD";
    if (m_storage.exists(head_path)) return ok();
    return m_storage.write(head_path, core::text_bytes(fresh_head));
}

Result<std::optional<std::string>> ModRepo::read_ref(std::string_view ref) {
    auto bytes = TRY(m_storage.read(m_objects.git() + std::string(ref)));
    if (!bytes) {
        auto packed = TRY(m_storage.read(m_objects.git() + "packed-refs"));
        if (!packed) return std::optional<std::string>();
        return packed_ref(TRY(checked_utf8(core::bytes_text(*packed))), ref);
    }
    const std::string_view text = core::trim_unicode(TRY(checked_utf8(core::bytes_text(*bytes))));
    if (text.empty()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(checked_object_id(text)));
}

Result<HeadState> ModRepo::head() {
    TRY(check_format());
    auto bytes = TRY(m_storage.read(m_objects.git() + "HEAD"));
    if (!bytes) return HeadState{"refs/heads/master", std::nullopt};
    const std::string_view text = trim_end(TRY(checked_utf8(core::bytes_text(*bytes))));
    if (has_prefix(text, "ref: ")) {
        const std::string_view ref = core::trim_unicode(text.substr(5));
        // Only a branch, and only a name that stays inside .git: the ref becomes a path.
        if (!has_prefix(ref, branch_prefix) || !validate_rel_path(ref).ok())
            return Error::of(ErrorKind::InvalidData, "unsupported HEAD: {}", text);
        return HeadState{std::string(ref), TRY(read_ref(ref))};
    }
    // A detached HEAD holds the id itself, and a commit moves HEAD.
    if (text.empty()) return HeadState{"HEAD", std::nullopt};
    return HeadState{"HEAD", TRY(checked_object_id(text))};
}

Result<std::optional<std::string>> ModRepo::resolve_head() { return TRY(head()).id; }

Result<std::vector<std::string>> ModRepo::list_worktree_files() {
    const std::string base = m_prefix.empty() ? std::string() : m_prefix + "/";
    std::vector<std::string> files;
    // Our own .git and every other repository below the folder stay out, as git's add leaves them.
    for (auto& path : TRY(m_storage.list(m_prefix, GitData::WorkTree))) {
        if (!has_prefix(path, base)) continue;
        files.push_back(path.substr(base.size()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

Result<std::string> ModRepo::commit(std::string_view message, int64_t time) {
    const fs::path folder = TRY(m_storage.locate(m_prefix));
    std::lock_guard serialised(commit_lock_for(folder));
    return commit_locked(message, time);
}

Result<std::string> ModRepo::commit_locked(std::string_view message, int64_t time) {
    TRY(require_folder(m_storage, m_prefix));
    // What a commit of ours killed midway left (a half-written object git would call garbage, a
    // lock that would block the branch) goes before this one begins.
    sweep_abandoned_staging(m_storage, m_objects.git());
    // The branch and its tip first: a HEAD we cannot follow or a parent we cannot read (packed
    // by git) fails the commit before any object is written.
    const HeadState head = TRY(this->head());
    // While git checks out, resets or commits, the folder is half one state and half the other,
    // and the branch it names is about to change: git refuses to commit then, and so do we.
    const IndexStamp idle = TRY(check_git_idle(m_storage, m_objects.git(), head.ref, OwnLocks::Absent));
    TRY(init_if_missing());
    std::optional<ParsedCommit> previous;
    if (head.id) previous = TRY(m_objects.read_commit(*head.id));
    TreeNode root;
    for (const auto& path : TRY(list_worktree_files())) {
        auto bytes = TRY(m_storage.read(mod_path(path)));
        if (!bytes) return Error(ErrorKind::NotFound, path);   // gone since the listing
        std::string id = TRY(m_objects.write_object("blob", *bytes));
        TreeNode* node = &root;
        size_t start = 0;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
            node = &node->dirs[path.substr(start, slash - start)];
            start = slash + 1;
        }
        node->files.emplace_back(path.substr(start), std::move(id));
    }
    const std::string tree = TRY(m_objects.write_tree(root));
    std::string text = fmt::format("tree {}\n", tree);
    if (previous) {
        if (previous->tree == tree) return Error(ErrorKind::AlreadyExists, "nothing to commit");
        text += fmt::format("parent {}\n", *head.id);
    }
    const std::string who = fmt::format("{} <{}> {} +0000", commit_author_name, commit_email, time);
    text += fmt::format("author {}\ncommitter {}\n\n{}", who, who, message);
    if (text.back() != '\n') text += '\n';
    const std::string id = TRY(m_objects.write_object("commit", core::text_bytes(text)));
    // The objects were written unflushed: flush them before the ref names them, so a power cut
    // leaves the old id or the new one, never an empty ref or one naming a lost object.
    TRY(m_storage.sync());
    TRY(move_branch(head, idle, id, message, time));
    return id;
}

Result<void> ModRepo::move_branch(const HeadState& from, const IndexStamp& idle, const std::string& id,
                                  std::string_view message, int64_t time) {
    const std::string git = m_objects.git();
    const bool detached = from.ref == "HEAD";
    // HEAD first, then the branch it names, as git's commit takes them: while both are held
    // neither can change, and git waits for them or gives up.
    std::optional<RefLock> head_lock;
    if (!detached) head_lock.emplace(TRY(RefLock::take(m_storage, git, "HEAD", fmt::format("ref: {}\n", from.ref))));
    RefLock branch = TRY(RefLock::take(m_storage, git, from.ref, id));
    // A git command that began while the tree was read holds its lock now, or has ended and left
    // the index rewritten: either way what was read may be half of it.
    TRY(check_git_still_idle(m_storage, git, from.ref, idle));
    // Another program may have committed since the parent was read; moving the branch now would
    // drop its commit. Our objects stay for git's gc.
    const HeadState now = TRY(head());
    if (now.ref != from.ref || now.id != from.id)
        return Error("the branch moved while committing; nothing was changed");
    const std::string line = reflog_line(from.id, id, time, message);
    TRY(append_reflog(m_storage, git, from.ref, line));
    if (!detached) TRY(append_reflog(m_storage, git, "HEAD", line));
    return branch.commit();
}

Result<std::map<std::string, std::string>> ModRepo::committed_files(const std::optional<std::string>& id) {
    if (!id) return std::map<std::string, std::string>();
    const ParsedCommit commit = TRY(m_objects.read_commit(*id));
    return m_objects.read_tree(commit.tree, "");
}

Result<RepoStatus> ModRepo::status() {
    const auto committed = TRY(committed_files(TRY(resolve_head())));
    RepoStatus status;
    std::set<std::string> present;
    for (const auto& path : TRY(list_worktree_files())) {
        // A file that cannot be read now counts as absent, as if it had been deleted.
        auto bytes = m_storage.read(mod_path(path));
        if (!bytes.ok() || !*bytes) continue;
        const std::string id = object_id("blob", **bytes);
        present.insert(path);
        auto found = committed.find(path);
        if (found == committed.end()) status.added.push_back(path);
        else if (found->second != id) status.modified.push_back(path);
    }
    for (const auto& [path, id] : committed)
        if (!present.count(path)) status.deleted.push_back(path);
    return status;
}

std::string ModRepo::status_text(const RepoStatus& status) {
    std::string out;
    auto add = [&](std::string_view mark, const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            if (!out.empty()) out += '\n';
            out += fmt::format("{}  {}", mark, path);
        }
    };
    add("A", status.added);
    add("M", status.modified);
    add("D", status.deleted);
    return out.empty() ? std::string("(clean)") : out;
}

Result<std::vector<CommitInfo>> ModRepo::log(uint32_t max) {
    std::vector<CommitInfo> out;
    std::optional<std::string> current = TRY(resolve_head());
    while (current && out.size() < max) {
        ParsedCommit commit = TRY(m_objects.read_commit(*current));
        std::optional<std::string> parent;
        if (commit.parent) parent = TRY(checked_object_id(*commit.parent));
        out.push_back(CommitInfo{*current, std::move(commit.author), std::move(commit.message), parent, commit.time});
        current = std::move(parent);
    }
    return out;
}

Result<std::string> ModRepo::diff() {
    const auto committed = TRY(committed_files(TRY(resolve_head())));
    // Committed content is read only where it differs, each object once however many paths
    // name it, and what is compared is capped: a foreign history may name one big blob under
    // every path its trees allow.
    std::map<std::string, std::vector<uint8_t>, std::less<>> blobs;
    uint64_t compared_bytes = 0;
    auto committed_blob = [&](const std::string& id) -> Result<const std::vector<uint8_t>*> {
        auto known = blobs.find(id);
        if (known == blobs.end()) known = blobs.emplace(id, TRY(m_objects.read_object("blob", id))).first;
        compared_bytes += known->second.size();
        if (compared_bytes > max_diff_bytes)
            return Error::of(ErrorKind::InvalidData, "the changed files take more than {} MiB to compare",
                             max_diff_bytes >> 20);
        return &known->second;
    };
    std::string out;
    std::set<std::string> listed;
    const std::vector<uint8_t> empty;
    for (const auto& path : TRY(list_worktree_files())) {
        listed.insert(path);
        auto bytes = TRY(m_storage.read(mod_path(path)));
        const std::vector<uint8_t>& current = bytes ? *bytes : empty;
        auto found = committed.find(path);
        if (found != committed.end() && bytes && object_id("blob", current) == found->second) continue;
        const std::vector<uint8_t>& before = found == committed.end() ? empty : *TRY(committed_blob(found->second));
        if (before == current) continue;
        out += fmt::format("--- a/{}\n+++ b/{}\n", path, path);
        out += unified_diff(before, current);
    }
    for (const auto& [path, id] : committed) {
        if (listed.count(path)) continue;
        const std::vector<uint8_t>& before = *TRY(committed_blob(id));
        out += fmt::format("--- a/{}\n+++ /dev/null\n", path);
        out += unified_diff(before, empty);
    }
    return out;
}

}  // namespace quorvane::toolchain
