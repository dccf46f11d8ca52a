/*
 * Turns blobs, trees and commits into git loose objects and back, with ModStorage as the only way
 * to the files. Writing hashes the uncompressed header and data for the id, then deflates both
 * into one file; trees go bottom-up, because a folder's entry needs the id of its finished child.
 * Reading checks the id, inflates under a size bound, splits off the header and compares its type
 * before parsing. Flattening a tree shares one set of counters and one cache of parsed trees
 * across the whole recursion.
 */
#include "toolchain/object_store.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/ascii.h"
#include "core/bytes.h"
#include "core/lines.h"
#include "core/owned.h"
#include "core/utf8.h"

namespace quorvane::toolchain {

namespace {

// git's default for loose objects (core.looseCompression unset): level 1 deflates sources
// to within a few per cent of level 6 in a fraction of the time, and any reader inflates both.
constexpr int zlib_level = 1;
// Room for "commit 268435456\0" on top of the largest data an object may carry.
constexpr uint64_t max_object_header_bytes = 32;
// Output grows by 64 KiB a pass, so the size check in inflate_object runs at most one chunk past
// the limit.
constexpr size_t inflate_chunk_bytes = size_t{64} << 10;
// A raw SHA-1 as tree entries hold it; its hex form is twice as long, 40 digits.
constexpr size_t id_bytes = 20;

// The NUL is appended as a character, so it counts in size() and is hashed and deflated with the
// rest: "blob" and 3 give the 7 bytes "blob 3\0".
std::string header_of(std::string_view type, size_t length) { return fmt::format("{} {}", type, length) + '\0'; }

std::string to_hex(std::span<const uint8_t> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Takes upper case too, so that checked_object_id can accept it and lower it; -1 marks anything
// that is no hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `id` is checked: 40 lower-case hex digits.
void hex_to_oid(std::string_view id, uint8_t* out) {
    // Two digits make one byte, high half first: "3f" gives 3 << 4 | 15 = 63.
    for (size_t i = 0; i < id_bytes; ++i)
        out[i] = static_cast<uint8_t>(hex_value(id[2 * i]) << 4 | hex_value(id[2 * i + 1]));
}

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// Inflates until zlib reports the end of the stream; a stream that stops earlier is an error, not
// a short result. `id` serves only the error text.
Result<std::vector<uint8_t>> inflate_object(std::span<const uint8_t> compressed, std::string_view id) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return invalid_data("inflate: out of memory");
    // Gives zlib's state back on all the returns below; declared after inflateInit succeeded, so
    // it never ends a stream that was not started.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    std::vector<uint8_t> out;
    while (true) {
        const size_t old = out.size();
        // The resize may move the buffer, so next_out is set anew from `old` on each pass.
        out.resize(old + inflate_chunk_bytes);
        z.next_out = out.data() + old;
        z.avail_out = static_cast<uInt>(inflate_chunk_bytes);
        const int ret = inflate(&z, Z_NO_FLUSH);
        // Cuts the chunk to what was produced: with 65536 offered and 60000 left over, 5536 bytes
        // stay.
        out.resize(old + (inflate_chunk_bytes - z.avail_out));
        if (out.size() > max_object_bytes + max_object_header_bytes)
            return invalid_data(fmt::format("object {} is larger than {} bytes", id, max_object_bytes));
        if (ret == Z_STREAM_END) return out;
        if (ret == Z_OK) continue;
        // Each pass offers fresh output room, so a lack of progress with no input left means the
        // data was cut off.
        if (ret == Z_BUF_ERROR && z.avail_in == 0) return invalid_data("inflate: unexpected end of stream");
        return invalid_data(fmt::format("inflate: {}", z.msg != nullptr ? z.msg : zError(ret)));
    }
}

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An optional sign and decimal digits that fit 64 bits; anything else is 0.
int64_t parse_time(std::string_view text) {
    // from_chars reads a '-' but not a '+', so the plus is taken off here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text == "-") return 0;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters and overflow both end here: "12x" gives 0, not 12.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

// Hashes the header and then the data, the same bytes write_object deflates, without joining them
// in memory first.
std::string object_id(std::string_view type, std::span<const uint8_t> data) {
    const std::string header = header_of(type, data.size());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, header.data(), header.size());
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return to_hex({digest, length});
}

// Object paths are cut from the id by position, so length and digits are settled here.
// Lower-casing makes one object have one path, whichever case the id was written in.
Result<std::string> checked_object_id(std::string_view text) {
    bool ok = text.size() == 2 * id_bytes;
    for (size_t i = 0; ok && i < text.size(); ++i) ok = hex_value(text[i]) >= 0;
    if (!ok) return invalid_data(fmt::format("bad object id: {}", text));
    return core::ascii_lower(text);
}

// The result is a view of `text` and lives no longer than it does. U+FFFD comes back for bad bytes
// but also for a properly encoded U+FFFD, so the bytes themselves are compared to tell the two
// apart.
Result<std::string_view> checked_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 1;
        if (core::decode_utf8_at(text, pos, &length) == 0xFFFD &&
            text.substr(pos, length) != core::replacement_character)
            return invalid_data(fmt::format("invalid utf-8 sequence at byte {}", pos));
        pos += length;
    }
    return text;
}

std::string ObjectStore::git_folder(std::string_view prefix) {
    return prefix.empty() ? std::string(".git/") : std::string(prefix) + "/.git/";
}

std::string ObjectStore::object_path(std::string_view id) const {
    return fmt::format("{}objects/{}/{}", m_git, id.substr(0, 2), id.substr(2));
}

// Keeps zlib's state and the output buffer from one object to the next; deflateReset starts a new
// stream without allocating that state again.
struct ObjectStore::Deflater {
    z_stream z{};
    bool ready = false;  // z set up; reset before each further object
    std::vector<uint8_t> out;

    ~Deflater() {
        if (ready) deflateEnd(&z);
    }

    // `header` and `data` as one zlib stream; valid until the next call.
    Result<std::span<const uint8_t>> deflate(std::string_view header, std::span<const uint8_t> data) {
        const int started = ready ? deflateReset(&z) : deflateInit(&z, zlib_level);
        if (started != Z_OK) return Error::msg("zlib could not start a stream ({})", started);
        // Set after a successful start, so the destructor does not end a stream that was never set
        // up.
        ready = true;
        // Sized for header and data together, since both go into one stream, and before next_out
        // is taken, as resizing may move the buffer.
        out.resize(deflateBound(&z, header.size() + data.size()) + 16);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // The header goes in as an input of its own, and Z_NO_FLUSH leaves the stream open for the
        // data that follows.
        z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(header.data()));
        z.avail_in = static_cast<uInt>(header.size());
        ::deflate(&z, Z_NO_FLUSH);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        // deflateBound leaves room for the whole stream, so one finishing call completes it.
        if (const int finished = ::deflate(&z, Z_FINISH); finished != Z_STREAM_END)
            return Error::msg("zlib could not finish a stream ({})", finished);
        return std::span<const uint8_t>(out.data(), z.total_out);
    }
};

// Defined here because Deflater is complete here; the header only declares it, and deleting an
// incomplete type would skip its destructor.
void ObjectStore::DeflaterRelease::operator()(Deflater* deflater) const { delete deflater; }

Result<std::string> ObjectStore::write_object(std::string_view type, std::span<const uint8_t> data) {
    std::string id = object_id(type, data);
    const std::string path = object_path(id);
    // An object file is never rewritten: its name is its content.
    if (m_storage.exists(path)) return id;
    // Made at the first object that has to be written, so a store that only reads never pays for
    // it.
    if (!m_deflater) m_deflater.reset(new Deflater());
    // `compressed` is a view of the deflater's buffer, so it must be written out before the next
    // object is deflated.
    const auto compressed = TRY(m_deflater->deflate(header_of(type, data.size()), data));
    // Staged under a name that records this process, so a kill's half-written object is swept by
    // the next commit here and by nobody elsewhere.
    TRY(m_storage.write(path, compressed, Flush::No, Staging::Owned));
    return id;
}

Result<std::vector<uint8_t>> ObjectStore::read_object(std::string_view type, std::string_view id_text) {
    const std::string id = TRY(checked_object_id(id_text));
    // Two outcomes are kept apart: a failed read is passed on by TRY, while an empty result means
    // there is no such file and becomes NotFound.
    auto file = TRY(m_storage.read(object_path(id)));
    if (!file) return Error(ErrorKind::NotFound, missing_object_text(id));
    std::vector<uint8_t> bytes = TRY(inflate_object(*file, id));
    // The first NUL ends the header; later ones belong to the data. "blob 3\0abc" splits into
    // "blob 3" and "abc".
    const auto nul = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    if (nul == bytes.end()) return invalid_data("no NUL");
    const std::string_view header = TRY(checked_utf8(core::bytes_text({bytes.data(), static_cast<size_t>(nul - bytes.begin())})));
    const size_t space = header.find(' ');
    if (space == std::string_view::npos) return invalid_data("bad header");
    // The length field is not compared with the data: what follows the NUL is the data.
    if (header.substr(0, space) != type)
        return invalid_data(fmt::format("expected {}, got {}", type, header.substr(0, space)));
    // `header` points into `bytes`, so it must not be used after this.
    bytes.erase(bytes.begin(), nul + 1);
    return bytes;
}

// A single ".pack" file is enough for the longer text; a folder that can't be listed counts as not
// packed.
std::string ObjectStore::missing_object_text(std::string_view id) {
    const auto packs = m_storage.list(m_git + "objects/pack");
    const bool packed = packs && std::any_of(packs->begin(), packs->end(),
                                             [](const std::string& path) { return path.ends_with(".pack"); });
    if (!packed) return fmt::format("object {} not found", id);
    return fmt::format("object {} not found: git has packed the history (git gc, git repack); the system reads "
                       "loose objects only",
                       id);
}

// The root counts as level 1, as in read_tree, so 256 levels pass and the 257th is refused on both
// sides.
Result<std::string> ObjectStore::write_tree(const TreeNode& node) { return write_tree_at(node, 1); }

Result<std::string> ObjectStore::write_tree_at(const TreeNode& node, int depth) {
    // A tree we could not read back must not be written either.
    if (depth > max_tree_depth_levels)
        return invalid_data(fmt::format("tree nested deeper than {} levels", max_tree_depth_levels));
    // `mode` and `name` are views of literals and of the node's own strings, which outlast the
    // call; `id` is owned because a child's id is made during the loop.
    struct Entry {
        std::string_view mode;
        std::string_view name;
        std::string id;
        std::string key;   // git's order: a folder compares as its name and a '/'
    };
    std::vector<Entry> entries;
    for (const auto& [name, id] : node.files) entries.push_back(Entry{"100644", name, id, name});
    for (const auto& [name, child] : node.dirs) {
        std::string id = TRY(write_tree_at(child, depth + 1));
        entries.push_back(Entry{"40000", name, std::move(id), name + "/"});
    }
    // The order is part of the hashed bytes, so another order would give another id. File "a.txt"
    // comes before folder "a", whose key is "a/", because '.' sorts below '/'; file "a0" comes
    // after it.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<uint8_t> data;
    for (const auto& e : entries) {
        const std::string head = fmt::format("{} {}", e.mode, e.name) + '\0';
        data.insert(data.end(), head.begin(), head.end());
        const size_t at = data.size();
        // Trees hold the id as 20 raw bytes, not as hex.
        data.resize(at + id_bytes);
        hex_to_oid(e.id, data.data() + at);
    }
    return write_object("tree", data);
}

namespace {

struct TreeEntry {
    bool folder;   // mode 40000; executables, links and submodules count as files
    std::string name;
    std::string id;
};

// Reads records of mode, space, name, NUL and 20 id bytes, back to back; empty data is a tree
// without entries. The strings are copied out, so the result may outlive `data`.
Result<std::vector<TreeEntry>> parse_tree(std::string_view data) {
    std::vector<TreeEntry> entries;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t space = data.find(' ', pos);
        if (space == std::string_view::npos) return invalid_data("tree: no space");
        const std::string_view mode = TRY(checked_utf8(data.substr(pos, space - pos)));
        // Searching from behind the first space lets a name contain spaces.
        const size_t nul = data.find('\0', space + 1);
        if (space + 1 >= data.size() || nul == std::string_view::npos) return invalid_data("tree: no NUL");
        const std::string_view name = TRY(checked_utf8(data.substr(space + 1, nul - space - 1)));
        if (data.size() - (nul + 1) < id_bytes) return invalid_data("tree: short sha");
        entries.push_back(TreeEntry{mode == "40000", std::string(name), to_hex(core::text_bytes(data.substr(nul + 1, id_bytes)))});
        // The id is skipped by its length, never searched, since its raw bytes may themselves be a
        // space or a NUL.
        pos = nul + 1 + id_bytes;
    }
    return entries;
}

}  // namespace

// One flattening: what it gave so far, what that cost, and the trees already read, by id.
struct ObjectStore::TreeWalk {
    std::map<std::string, std::string> out;
    // Both counters run over the whole walk, not per folder.
    uint64_t entries = 0;
    uint64_t path_bytes = 0;
    std::map<std::string, std::vector<TreeEntry>, std::less<>> trees;
};

Result<std::map<std::string, std::string>> ObjectStore::read_tree(std::string_view id, std::string_view prefix) {
    TreeWalk walk;
    TRY(read_tree_into(id, prefix, 1, walk));
    return std::move(walk.out);
}

// Adds the files below `id` to walk.out. The depth bound also ends a walk through trees that name
// one another in a ring.
Result<void> ObjectStore::read_tree_into(std::string_view id, std::string_view prefix, int depth, TreeWalk& walk) {
    if (depth > max_tree_depth_levels)
        return invalid_data(fmt::format("tree nested deeper than {} levels", max_tree_depth_levels));
    auto known = walk.trees.find(id);
    if (known == walk.trees.end()) {
        const std::vector<uint8_t> bytes = TRY(read_object("tree", id));
        known = walk.trees.emplace(std::string(id), TRY(parse_tree(core::bytes_text(bytes)))).first;
    }
    // The entries stay put while the walk goes down: the map never moves its elements.
    for (const TreeEntry& entry : known->second) {
        std::string path = prefix.empty() ? entry.name : fmt::format("{}/{}", prefix, entry.name);
        // Counted per visit, even for a tree from the cache: nineteen trees that each name their
        // one child twice give 2 + 4 + … + 2^19 = 1,048,574 entries, past the bound, from nineteen
        // reads.
        if (++walk.entries > max_tree_entries)
            return invalid_data(fmt::format("tree names more than {} files and folders", max_tree_entries));
        // Folders' paths count too, and with the prefix; added before the path is moved into the
        // map.
        walk.path_bytes += path.size();
        if (walk.path_bytes > max_tree_path_bytes)
            return invalid_data(fmt::format("tree's paths take more than {} MiB", max_tree_path_bytes >> 20));
        if (entry.folder) {
            TRY(read_tree_into(entry.id, path, depth + 1, walk));
        } else {
            // If a tree names the same path twice, the later entry wins.
            walk.out[std::move(path)] = entry.id;
        }
    }
    return ok();
}

Result<ParsedCommit> ObjectStore::read_commit(std::string_view id) {
    const std::vector<uint8_t> bytes = TRY(read_object("commit", id));
    // git writes a message in whatever bytes it was given (Latin-1 from an old terminal, say):
    // what is not UTF-8 reads as U+FFFD rather than hiding the whole history.
    const std::string text = core::sanitize_utf8(std::span<const uint8_t>(bytes));
    const std::vector<std::string_view> lines = core::line_list(text);
    ParsedCommit commit;
    size_t i = 0;
    // Headers run to the first empty line, where `i` stops for the message below. Headers not
    // matched here are passed over, as are continuation lines, which start with a space.
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string_view line = lines[i];
        if (has_prefix(line, "tree ")) {
            commit.tree = line.substr(5);
        } else if (has_prefix(line, "parent ")) {
            // The first parent is the branch's own line; a merge names the merged side after it.
            if (!commit.parent) commit.parent = std::string(line.substr(7));
        } else if (has_prefix(line, "author ")) {
            std::string_view rest = line.substr(7);
            // Split from the right, since the author part has spaces of its own: "a b 12 +0000"
            // loses the zone, then gives author "a b" and time 12.
            const size_t zone = rest.rfind(' ');
            if (zone == std::string_view::npos) {
                commit.author = rest;
                commit.time = 0;
                continue;
            }
            rest = rest.substr(0, zone);
            const size_t time = rest.rfind(' ');
            commit.author = time == std::string_view::npos ? rest : rest.substr(0, time);
            commit.time = time == std::string_view::npos ? 0 : parse_time(rest.substr(time + 1));
        }
    }
    if (i < lines.size()) {
        for (size_t j = i + 1; j < lines.size(); ++j) {
            // Newlines go between lines only, so blank lines inside the message survive and none
            // is put in front.
            if (j > i + 1) commit.message += '\n';
            commit.message += lines[j];
        }
    }
    return commit;
}

}  // namespace quorvane::toolchain
