#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "toolchain/mod_fs.h"   // ModStorage

namespace quorvane::toolchain {

// What a foreign `.git` folder may make us hold: an object inflates to at most this much data,
// and trees nest at most this deep. Ours never come near either.
constexpr uint64_t max_object_bytes = uint64_t{256} << 20;
constexpr int max_tree_depth_levels = 256;
// What flattening one tree may cost. A tree may name another tree any number of times, so a few
// KB of objects can name 2^40 paths; the walk stops with an error at these, long before the
// frame or the agent would notice. A mod of a hundred thousand files stays far below both.
constexpr uint64_t max_tree_entries = 1'000'000;                 // entries visited, folders too
constexpr uint64_t max_tree_path_bytes = uint64_t{64} << 20;     // the paths it gives, together

// One folder of a snapshot being committed, in memory only. A folder exists only because a file
// lies below it, so an empty folder never reaches a tree.
struct TreeNode {
    std::vector<std::pair<std::string, std::string>> files;   // (name, blob id), in order of adding
    std::map<std::string, TreeNode> dirs;
};

// A commit object read back. Fields missing from the object are empty, none or 0.
struct ParsedCommit {
    std::string tree;
    std::string author;    // without time and zone: "agent <agent@quorvane.invalid>"
    std::string message;   // lines joined by "\n", no final newline
    std::optional<std::string> parent;   // the first "parent" line
    int64_t time = 0;      // author time, seconds since 1970
};

// The id git gives an object: SHA-1 of "<type> <length>\0" and the data, as 40 lower-case hex
// digits. Plain SHA-1, without the collision detection git adds: equal on all ordinary input.
std::string object_id(std::string_view type, std::span<const uint8_t> data);

// An id read from HEAD, a ref, a commit or packed-refs: 40 hex digits, given back lower-cased;
// anything else is InvalidData "bad object id: <text>", before it can form a path.
Result<std::string> checked_object_id(std::string_view text);

// Text that must be UTF-8; InvalidData naming the first bad byte otherwise.
Result<std::string_view> checked_utf8(std::string_view text);

// The loose objects of git's layout under `<prefix>/.git/objects/`, reached only through
// ModStorage. Writes are not flushed one by one (an object is named by its content and is
// rewritten by the next commit that needs it); whoever moves a ref to them syncs first. Keeps no
// state between calls but the deflate stream it reuses.
class ObjectStore {
public:
    ObjectStore(ModStorage& storage, std::string prefix) : m_storage(storage), m_git(git_folder(prefix)) {}

    // "<prefix>/.git/", or ".git/" for the storage root itself.
    static std::string git_folder(std::string_view prefix);
    const std::string& git() const { return m_git; }

    // `<prefix>/.git/objects/<first two digits>/<the other 38>`; `id` must be checked.
    std::string object_path(std::string_view id) const;
    // Stores the object zlib-compressed (level 1, as git does by default) unless its file exists;
    // gives its id.
    Result<std::string> write_object(std::string_view type, std::span<const uint8_t> data);
    // The data of object `id`, which must be of `type`. Absent: NotFound "object <id> not found",
    // saying so when git has packed the history, which is not read.
    Result<std::vector<uint8_t>> read_object(std::string_view type, std::string_view id);
    // Stores the trees of `node` and everything below it, in git's entry order; gives the root's id.
    Result<std::string> write_tree(const TreeNode& node);
    // Every file below tree `id`: path ('/'-separated, after `prefix/`) to blob id. Past
    // max_tree_depth_levels, max_tree_entries or max_tree_path_bytes it is InvalidData naming
    // the bound. Each tree object is read once however often it is named.
    Result<std::map<std::string, std::string>> read_tree(std::string_view id, std::string_view prefix);
    // Bytes of the commit text that are not UTF-8 read as U+FFFD; `parent` is the first one.
    Result<ParsedCommit> read_commit(std::string_view id);

private:
    std::string missing_object_text(std::string_view id);
    Result<std::string> write_tree_at(const TreeNode& node, int depth);
    struct TreeWalk;
    Result<void> read_tree_into(std::string_view id, std::string_view prefix, int depth, TreeWalk& walk);
    ModStorage& m_storage;   // outlives the store
    std::string m_git;
    // One deflate stream and output buffer for every object this store writes, made at the
    // first: zlib's window and hash tables (about 270 KiB) cost more to set up and give back per
    // object than a small file costs to deflate.
    struct Deflater;
    struct DeflaterRelease {
        void operator()(Deflater*) const;
    };
    std::unique_ptr<Deflater, DeflaterRelease> m_deflater;
};

}  // namespace quorvane::toolchain
