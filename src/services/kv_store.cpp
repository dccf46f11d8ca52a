#include "services/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/owned.h"
#include "services/rows_json.h"

namespace quorvane::services {

namespace fs = std::filesystem;

namespace {

using Fd = core::Owned<int, ::close, -1>;
using KvMap = std::map<std::string, std::string, std::less<>>;

constexpr size_t flush_buffer_initial_bytes = 128;
constexpr size_t read_chunk_bytes = 64 * 1024;

Error errno_error(int err) {
    return Error(error_kind_of_errno(err), std::error_code(err, std::generic_category()).message());
}

// The written form, byte for byte: "{" then "\n  \"k\": \"v\"" per entry joined by ",", then "\n}";
// an empty store is "{}".
std::string kv_file_text(const KvMap& map) {
    std::string out;
    out.reserve(flush_buffer_initial_bytes);
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        append_json_string(out, value);
    }
    if (!first) out += '\n';
    out += '}';
    return out;
}

// Takes exactly one object of string members; anything else (a nested value, a number, a second
// top-level value) stops the parse. Later duplicates replace earlier ones.
class KvFileReader : public nlohmann::json_sax<nlohmann::json> {
public:
    KvMap map;

    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool start_object(std::size_t) override { return m_depth++ == 0; }
    bool end_object() override { return --m_depth == 0; }
    bool key(string_t& name) override {
        m_key = std::move(name);
        return true;
    }
    bool string(string_t& value) override {
        if (m_depth != 1) return false;
        map.insert_or_assign(std::move(m_key), std::move(value));
        return true;
    }
    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
        m_error = ex.what();
        (void)last_token;
        return false;
    }
    const std::string& error() const { return m_error; }

private:
    int m_depth = 0;
    std::string m_key;
    std::string m_error;
};

// The lexer checks UTF-8 and the \u escapes (pairs included); strict mode refuses anything but
// whitespace after the object.
Result<KvMap> parse_kv_file(std::string_view text) {
    // The lexer would skip a byte-order mark; the file's form has none, so it is not whitespace.
    if (text.starts_with("\xEF\xBB\xBF")) return Error("a byte-order mark before the object");
    KvFileReader reader;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                           /*strict=*/true);
    } catch (const std::exception& e) {
        return Error::msg("{}", e.what());
    }
    if (!parsed) return Error::msg("{}", reader.error().empty() ? "not an object of string values" : reader.error());
    return std::move(reader.map);
}

Result<std::string> read_whole_file(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno_error(errno);
    std::string out;
    char chunk[read_chunk_bytes];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) return Error("the file accepted no bytes");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

}  // namespace

KvStore::KvStore(fs::path dir, KvMap map, StorageLifetime lifetime)
    : m_dir(std::move(dir)), m_map(std::move(map)), m_lifetime(lifetime) {}

KvStore::~KvStore() {
    if (m_lifetime == StorageLifetime::Ephemeral) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
}

Result<std::shared_ptr<KvStore>> open_kv_store(const fs::path& dir, StorageLifetime lifetime) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context(fmt::format("creating service data dir {}", dir.string()));
    const fs::path file = dir / kv_file_name;
    KvMap map;
    struct stat info{};
    if (::stat(file.c_str(), &info) == 0) {
        auto text = TRY_CTX(read_whole_file(file), "reading {}", file.string());
        if (!text.empty()) map = TRY_CTX(parse_kv_file(text), "parsing {}", file.string());
    }
    return std::shared_ptr<KvStore>(new KvStore(dir, std::move(map), lifetime));
}

Result<void> KvStore::flush_locked() {
    std::string text;
    {
        std::shared_lock lock(m_map_mutex);
        text = kv_file_text(m_map);
    }
    const fs::path staging = m_dir / kv_staging_name;
    const fs::path target = m_dir / kv_file_name;
    // Never through a link planted in the folder: the staging file is ours alone.
    Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errno_error(errno).context(fmt::format("create {}", staging.string()));
    TRY_CTX(write_all(fd.get(), text), "write {}", staging.string());
    if (::fsync(fd.get()) != 0) return errno_error(errno).context(fmt::format("fsync {}", staging.string()));
    fd.reset();
    if (::rename(staging.c_str(), target.c_str()) != 0)
        return errno_error(errno).context(fmt::format("rename {} → {}", staging.string(), target.string()));
    // The rename reaches the disk with the folder; a failure here only weakens that promise.
    Fd dir_fd(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) (void)::fsync(dir_fd.get());
    return ok();
}

Result<void> flush_kv_store(KvStore& store) {
    std::lock_guard flush(store.m_flush_mutex);
    return store.flush_locked();
}

std::optional<std::string> kv_lookup(const KvStore& store, std::string_view key) {
    std::shared_lock lock(store.m_map_mutex);
    auto it = store.m_map.find(key);
    if (it == store.m_map.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> kv_keys_with_prefix(const KvStore& store, std::string_view prefix) {
    std::vector<std::string> keys;
    std::shared_lock lock(store.m_map_mutex);
    for (auto it = store.m_map.lower_bound(prefix); it != store.m_map.end(); ++it) {
        if (!std::string_view(it->first).starts_with(prefix)) break;
        keys.push_back(it->first);
    }
    return keys;
}

Result<void> kv_store_set(KvStore& store, std::string_view key, std::string_view value) {
    // Held across the change and its flush: no other writer can see, flush or build on a value
    // that may yet be taken back.
    std::lock_guard flush(store.m_flush_mutex);
    std::optional<std::string> previous;
    {
        std::unique_lock lock(store.m_map_mutex);
        auto it = store.m_map.find(key);
        if (it != store.m_map.end()) {
            previous = std::exchange(it->second, std::string(value));
        } else {
            store.m_map.emplace(std::string(key), std::string(value));
        }
    }
    auto flushed = store.flush_locked();
    if (!flushed.ok()) {
        std::unique_lock lock(store.m_map_mutex);
        if (previous) {
            store.m_map.find(key)->second = std::move(*previous);
        } else {
            store.m_map.erase(store.m_map.find(key));
        }
    }
    return flushed;
}

Result<bool> kv_store_delete(KvStore& store, std::string_view key) {
    std::lock_guard flush(store.m_flush_mutex);
    std::string previous;
    {
        std::unique_lock lock(store.m_map_mutex);
        auto it = store.m_map.find(key);
        if (it == store.m_map.end()) return false;
        previous = std::move(it->second);
        store.m_map.erase(it);
    }
    auto flushed = store.flush_locked();
    if (!flushed.ok()) {
        std::unique_lock lock(store.m_map_mutex);
        store.m_map.emplace(std::string(key), std::move(previous));
        return std::move(flushed).error();
    }
    return true;
}

std::string kv_key_list_json(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, keys[i]);
    }
    out += ']';
    return out;
}

}  // namespace quorvane::services
