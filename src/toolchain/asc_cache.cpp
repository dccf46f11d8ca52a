#include "toolchain/asc_cache.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/owned.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"

namespace quorvane::toolchain {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime::compiler";
constexpr std::string_view cache_file_name = ".asc-cache";
// Real folders are never this deep; deeper ones make the sources uncountable, not smaller.
constexpr int max_source_depth = 64;
// `.asc-cache` is a digest and a list of paths; a bigger one is not ours.
constexpr std::uintmax_t max_cache_file_bytes = 16u << 20;
constexpr size_t hash_chunk_bytes = 64 * 1024;

using core::Fd;

enum class Links { Keep, Follow };

// A regular file opened for hashing, with its size when it was checked.
struct OpenedFile {
    Fd fd;
    uint64_t size = 0;
};

// `file` opened for reading when it is a regular file. It is opened without waiting, so a FIFO
// or device put in its place meanwhile is refused by the check after opening instead of
// blocking; with Links::Keep a link put in its place is refused too.
std::optional<OpenedFile> open_regular(const fs::path& file, Links links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == Links::Keep ? O_NOFOLLOW : 0);
    Fd fd(::open(file.c_str(), flags));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OpenedFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr); }
    void add(std::string_view bytes) { EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()); }
    void add_zero() { add(std::string_view("\0", 1)); }
    void add_size(uint64_t size) {
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((size >> (8 * i)) & 0xff);
        add(std::string_view(bytes, 8));
    }
    // Adds the opened file's bytes, at most max_hashed_file_bytes and what the budget has left;
    // false when it holds more, cannot be read whole or the budget is spent on the way.
    bool add_opened(const OpenedFile& file, HashBudget& budget) {
        if (file.size > max_hashed_file_bytes || file.size > budget.bytes_left) return false;
        budget.bytes_left -= file.size;
        std::string chunk(hash_chunk_bytes, '\0');
        uint64_t done = 0;
        while (done < file.size) {
            if (budget.spent()) return false;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), file.size - done));
            const ssize_t n = ::read(file.fd.get(), chunk.data(), want);
            if (n < 0 && errno == EINTR) continue;
            // Shorter than it was when checked: not the file that was measured.
            if (n <= 0) return false;
            add(std::string_view(chunk.data(), static_cast<size_t>(n)));
            done += static_cast<uint64_t>(n);
        }
        return true;
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 15]);
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> m_ctx;
};

std::string path_text(const fs::path& path) { return core::sanitize_utf8(path.string()); }

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where `path` really leads lies in one of `read_folders`.
bool leads_inside(const fs::path& path, const std::vector<fs::path>& read_folders) {
    const auto real = core::canonicalize_lenient(path);
    if (!real.ok()) return false;
    return std::any_of(read_folders.begin(), read_folders.end(),
                       [&](const fs::path& folder) { return core::lies_within(*real, folder); });
}

std::string_view kind_text(mode_t mode) {
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISDIR(mode)) return "folder";
    return "other";
}

std::string link_text(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : path_text(target);
}

// The folders on the way down, by device and inode: a link back into one of them is a loop.
using FolderId = std::pair<dev_t, ino_t>;

struct SourceWalk {
    const std::vector<fs::path>& read_folders;
    HashBudget& budget;
    std::vector<fs::path> sources;    // ".ts" entries that are no folders
    std::vector<FolderId> way_down;
    bool complete = true;             // false: a bound was passed or the budget spent
};

void collect(const fs::path& folder, SourceWalk& walk, int depth) {
    if (depth > max_source_depth) {
        walk.complete = false;
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end && walk.complete; it.increment(ec)) {
        if (walk.budget.spent()) {
            walk.complete = false;
            return;
        }
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {  // follows links
            if (name == "build" || name == "node_modules" || name.starts_with(".")) continue;
            // What lies behind such a link is out of the compiler's reach, or already walked.
            if (is_link(path) && !leads_inside(path, walk.read_folders)) continue;
            const FolderId id{st.st_dev, st.st_ino};
            if (std::find(walk.way_down.begin(), walk.way_down.end(), id) != walk.way_down.end()) continue;
            walk.way_down.push_back(id);
            collect(path, walk, depth + 1);
            walk.way_down.pop_back();
        } else if (path.extension() == ".ts") {
            if (walk.sources.size() >= max_hashed_sources) {
                walk.complete = false;
                return;
            }
            walk.sources.push_back(path);
        }
    }
}

// One source as the digest counts it: its path, then "f" with its size and bytes, or "x" with
// what it is and, for a link, where it leads. False when it cannot be counted.
bool add_source(Sha256& hash, const fs::path& file, const std::vector<fs::path>& read_folders, HashBudget& budget) {
    hash.add(path_text(file));
    hash.add_zero();
    auto counted_as = [&](std::string_view kind, std::string_view target) {
        hash.add("x");
        hash.add(kind);
        hash.add_zero();
        hash.add(target);
        hash.add_zero();
        return true;
    };
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return false;
    std::optional<OpenedFile> opened;
    if (S_ISLNK(st.st_mode)) {
        const std::string target = link_text(file);
        if (::stat(file.c_str(), &st) != 0) return false;  // a link to nothing reads as nothing
        if (!leads_inside(file, read_folders)) return counted_as("outside", target);
        if (!S_ISREG(st.st_mode)) return counted_as(kind_text(st.st_mode), target);
        opened = open_regular(file, Links::Follow);
    } else if (S_ISREG(st.st_mode)) {
        opened = open_regular(file, Links::Keep);
    } else {
        return counted_as(kind_text(st.st_mode), "");
    }
    if (!opened) return false;
    hash.add("f");
    hash.add_size(opened->size);
    return hash.add_opened(*opened, budget);
}

// The bytes of `file`, a regular file or a link to one, into `hash`; false when it is anything
// else or cannot be read whole within the bounds.
bool add_followed_file(Sha256& hash, const fs::path& file, HashBudget& budget) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto opened = open_regular(file, Links::Follow);
    return opened && hash.add_opened(*opened, budget);
}

// Folds the compiler's inputs into the state digest; the inputs are sorted by path so their
// order of reading does not matter.
std::string final_digest(const std::string& state, std::vector<CompilerInput> inputs) {
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    Sha256 hash;
    hash.add(state);
    hash.add_zero();
    for (const auto& input : inputs) {
        hash.add(input.path);
        hash.add_zero();
        hash.add(input.sha256 ? std::string_view(*input.sha256) : std::string_view("absent"));
        hash.add_zero();
    }
    return hash.hex();
}

// The input as it is on disk now: none when it exists but is no regular file (the compiler's
// digest of what it read can only be matched by one), or cannot be read within the budget.
std::optional<CompilerInput> current_input(const std::string& path, HashBudget& budget) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return CompilerInput{path, std::nullopt};
    if (ec) return std::nullopt;
    Sha256 hash;
    if (!add_followed_file(hash, path, budget)) return std::nullopt;
    return CompilerInput{path, hash.hex()};
}

std::optional<std::string> read_small(const fs::path& file, std::uintmax_t limit) {
    auto text = core::read_regular_file(file, limit);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
}

}  // namespace

std::optional<std::string> hash_sources(const fs::path& folder, const std::vector<fs::path>& read_folders,
                                        HashBudget& budget) {
    std::vector<fs::path> readable = read_folders;
    if (readable.empty()) readable.push_back(core::canonicalize_lenient(folder).value_or(folder));
    SourceWalk walk{readable, budget, {}, {}};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) walk.way_down.push_back({st.st_dev, st.st_ino});
    collect(folder, walk, 0);
    if (!walk.complete) return std::nullopt;
    std::stable_sort(walk.sources.begin(), walk.sources.end(),
                     [](const auto& a, const auto& b) { return a.compare(b) < 0; });
    Sha256 hash;
    for (const auto& file : walk.sources) {
        if (budget.spent() || !add_source(hash, file, readable, budget)) return std::nullopt;
    }
    return hash.hex();
}

std::optional<std::string> hash_build_state(const fs::path& folder, const BuildInputs& inputs, HashBudget& budget) {
    const auto sources = hash_sources(folder, inputs.read_folders, budget);
    if (!sources) return std::nullopt;
    Sha256 hash;
    hash.add(*sources);
    hash.add_zero();
    for (const auto& arg : inputs.args) {
        hash.add(arg);
        hash.add_zero();
    }
    hash.add(std::string_view("\0package\0", 9));
    if (inputs.package_json && !add_followed_file(hash, *inputs.package_json, budget)) return std::nullopt;
    hash.add(std::string_view("\0compiler\0", 10));
    if (!add_followed_file(hash, inputs.compiler, budget)) return std::nullopt;
    return hash.hex();
}

bool check_asc_cache(const fs::path& folder, const fs::path& output, const std::string& state, HashBudget& budget) {
    std::error_code ec;
    if (!fs::exists(output, ec) || ec) return false;
    const auto text = read_small(folder / cache_file_name, max_cache_file_bytes);
    if (!text) return false;
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto stored = doc.find("source_hash");
    if (stored == doc.end() || !stored->is_string()) return false;
    std::vector<CompilerInput> inputs;
    if (const auto listed = doc.find("inputs"); listed != doc.end()) {
        if (!listed->is_array() || listed->size() > max_cached_inputs) return false;
        for (const auto& entry : *listed) {
            if (!entry.is_string() || budget.spent()) return false;
            auto input = current_input(entry.get<std::string>(), budget);
            if (!input) return false;
            inputs.push_back(std::move(*input));
        }
    }
    if (final_digest(state, std::move(inputs)) != stored->get_ref<const std::string&>()) return false;
    log::info(log_target, "cache hit for {} — skipping compilation", folder.string());
    return true;
}

void write_asc_cache(const fs::path& folder, const std::string& state, const std::vector<CompilerInput>& inputs) {
    if (inputs.size() > max_cached_inputs) return;
    nlohmann::json listed = nlohmann::json::array();
    std::vector<CompilerInput> unique;
    std::set<std::string> seen;
    for (const auto& input : inputs) {
        if (!seen.insert(input.path).second) continue;
        listed.push_back(input.path);
        unique.push_back(input);
    }
    const nlohmann::json doc = {{"source_hash", final_digest(state, std::move(unique))}, {"inputs", std::move(listed)}};
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto saved = core::save_atomic(folder / cache_file_name,
                                   core::text_bytes(text));
    if (!saved.ok()) log::debug(log_target, "build cache of {} not written: {}", folder.string(), saved.error());
}

}  // namespace quorvane::toolchain
