#include "services/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/fd.h"
#include "core/owned.h"
#include "core/read_file.h"
#include "services/rows_json.h"

namespace quorvane::services {

namespace fs = std::filesystem;

namespace {

using core::Fd;
using KvMap = std::map<std::string, std::string, std::less<>>;

constexpr size_t flush_buffer_initial_bytes = 128;
// The store is held in memory whole; a kv.json past this is refused at open rather than read.
constexpr uint64_t max_kv_file_bytes = uint64_t(1) << 30;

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

// A lock file's record, "<changes> <pid>\n": how many writes it let through, and the process of
// the last. An empty (new) file holds 0 and no process; one that cannot be read counts as that,
// which just makes the next write take the file in again.
struct LockRecord {
    uint64_t generation = 0;
    int writer = 0;
};

LockRecord read_record(int lock_fd) {
    char text[64];
    const ssize_t n = ::pread(lock_fd, text, sizeof text, 0);
    LockRecord record;
    if (n <= 0) return record;
    const char* end = text + n;
    const auto [after, ec] = std::from_chars(static_cast<const char*>(text), end, record.generation);
    if (ec == std::errc() && after != end && *after == ' ') (void)std::from_chars(after + 1, end, record.writer);
    return record;
}

uint64_t recorded_generation(int lock_fd) { return read_record(lock_fd).generation; }

Result<void> write_record(int lock_fd, uint64_t generation) {
    const std::string text = fmt::format("{} {}\n", generation, ::getpid());
    const ssize_t n = ::pwrite(lock_fd, text.data(), text.size(), 0);
    if (n < 0) return Error::from_errno(errno);
    if (static_cast<size_t>(n) != text.size()) return Error::msg("the record was cut short");
    if (::ftruncate(lock_fd, static_cast<off_t>(text.size())) != 0) return Error::from_errno(errno);
    return ok();
}

// A generation no record holds: the map must be taken in again before it is written.
constexpr uint64_t unknown_generation = std::numeric_limits<uint64_t>::max();

Result<KvMap> read_kv_file(const fs::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return KvMap{};
    core::ReadFileFailure why;
    auto text = core::read_regular_file(file, max_kv_file_bytes, &why);
    if (!text.ok()) {
        Error cause = why.err != 0 ? Error::from_errno(why.err) : std::move(text).error();
        return std::move(cause).context(fmt::format("reading {}", file.string()));
    }
    if (text->empty()) return KvMap{};
    return TRY_CTX(parse_kv_file(*text), "parsing {}", file.string());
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

Result<void> KvStore::open_lock_locked(bool create) {
    if (m_lock) return ok();
    const fs::path file = m_dir / kv_lock_name;
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    Fd fd(::open(file.c_str(), flags, 0600));
    if (!fd) {
        // Without a lock file no store has written under one yet: nothing to take in.
        if (!create && errno == ENOENT) return ok();
        return Error::from_errno(errno).context(fmt::format("locking {}", file.string()));
    }
    m_lock = std::move(fd);
    m_lock_fd.store(m_lock.get(), std::memory_order_release);
    return ok();
}

Result<void> KvStore::reload_locked() {
    const uint64_t generation = m_lock ? recorded_generation(m_lock.get()) : 0;
    KvMap map = TRY(read_kv_file(m_dir / kv_file_name));
    {
        std::unique_lock lock(m_map_mutex);
        m_map = std::move(map);
    }
    m_generation.store(generation);
    return ok();
}

Result<KvStore::FileHold> KvStore::hold_for_write_locked() {
    const fs::path file = m_dir / kv_lock_name;
    TRY(open_lock_locked(true));
    for (int attempt = 0;; ++attempt) {
        const bool taken = TRY_CTX(core::lock_file_within(m_lock.get(), core::FileLock::Exclusive, kv_lock_wait),
                                   "locking {}", file.string());
        if (!taken) {
            const int writer = read_record(m_lock.get()).writer;
            const std::string who = writer > 0 ? fmt::format("process {}", writer) : std::string("another process");
            return Error::msg("held by {} for over {} s", who, kv_lock_wait.count())
                .context(fmt::format("locking {}", file.string()));
        }
        FileHold hold(m_lock.get());
        struct stat held {}, named {};
        const bool moved = ::fstat(m_lock.get(), &held) == 0 &&
                           (::stat(file.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev);
        if (!moved || attempt > 0) {
            // Another store of the folder wrote since this one last read: its changes come in
            // first, or this write would put back what the file held before them.
            if (recorded_generation(m_lock.get()) != m_generation.load()) TRY(reload_locked());
            return hold;
        }
        // The lock file was removed meanwhile (by hand): this store locks a file no other store
        // opens any more. It takes the one now under the name in the same descriptor, which the
        // reads look at without a lock, and takes the file in again.
        hold.reset();
        Fd fresh(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fresh || ::dup3(fresh.get(), m_lock.get(), O_CLOEXEC) < 0)
            return Error::from_errno(errno).context(fmt::format("locking {}", file.string()));
        m_generation.store(unknown_generation);
    }
}

void KvStore::catch_up() {
    const int fd = m_lock_fd.load(std::memory_order_acquire);
    if (fd >= 0 && recorded_generation(fd) == m_generation.load()) return;
    std::lock_guard flush(m_flush_mutex);
    if (!open_lock_locked(false).ok() || !m_lock) return;
    if (recorded_generation(m_lock.get()) == m_generation.load()) return;
    // Shared with the other readers; a writer holds it from its count to its rename, so the file
    // read here holds at least the changes counted. A reader that cannot have it in time keeps
    // what it has and looks again at its next read.
    auto taken = core::lock_file_within(m_lock.get(), core::FileLock::Shared, kv_lock_wait);
    if (!taken.ok() || !*taken) return;
    FileHold hold(m_lock.get());
    (void)reload_locked();
}

Result<std::shared_ptr<KvStore>> open_kv_store(const fs::path& dir, StorageLifetime lifetime) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context(fmt::format("creating service data dir {}", dir.string()));
    auto store = std::shared_ptr<KvStore>(new KvStore(dir, KvMap{}, lifetime));
    std::lock_guard flush(store->m_flush_mutex);
    // Read under the lock when another store has made one, so the count read matches the file.
    std::optional<KvStore::FileHold> hold;
    if (store->open_lock_locked(false).ok() && store->m_lock) {
        auto taken = core::lock_file_within(store->m_lock.get(), core::FileLock::Shared, kv_lock_wait);
        if (taken.ok() && *taken) hold.emplace(store->m_lock.get());
    }
    TRY(store->reload_locked());
    if (store->m_lock && !hold) store->m_generation.store(unknown_generation);
    return store;
}

Result<void> KvStore::flush_locked() {
    std::string text;
    {
        std::shared_lock lock(m_map_mutex);
        text = kv_file_text(m_map);
    }
    const fs::path staging = m_dir / kv_staging_name;
    const fs::path target = m_dir / kv_file_name;
    // Counted before the file moves: a store that sees the count and takes the file in waits for
    // the lock this writer holds until after the move. A count whose write then fails costs the
    // others one needless read.
    const uint64_t generation = recorded_generation(m_lock.get()) + 1;
    if (auto counted = write_record(m_lock.get(), generation); !counted.ok())
        return std::move(counted).error().context(fmt::format("locking {}", (m_dir / kv_lock_name).string()));
    m_generation.store(generation);
    Fd dir(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::from_errno(errno).context(fmt::format("create {}", staging.string()));
    // The staging name is the file format's own, safe to share while the lock file is held; the
    // save creates it afresh (never through a link planted under it), 0600 like the store it replaces.
    core::SaveFailure why;
    auto saved = core::save_atomic_at(dir.get(), kv_file_name, core::text_bytes(text), core::Flush::Yes,
                                      m_dir, {}, core::SaveMode::Private, {kv_staging_name, &why});
    if (saved.ok()) return ok();
    Error cause = why.err != 0 ? Error::from_errno(why.err) : std::move(saved).error();
    switch (why.step) {
        case core::SaveStep::Reserve:
        case core::SaveStep::Permissions: return std::move(cause).context(fmt::format("create {}", staging.string()));
        case core::SaveStep::Write: return std::move(cause).context(fmt::format("write {}", staging.string()));
        case core::SaveStep::Sync: return std::move(cause).context(fmt::format("fsync {}", staging.string()));
        case core::SaveStep::Rename:
            return std::move(cause).context(fmt::format("rename {} → {}", staging.string(), target.string()));
    }
    return cause;
}

Result<void> flush_kv_store(KvStore& store) {
    std::lock_guard flush(store.m_flush_mutex);
    auto hold = TRY(store.hold_for_write_locked());
    return store.flush_locked();
}

std::optional<std::string> kv_lookup(KvStore& store, std::string_view key) {
    store.catch_up();
    std::shared_lock lock(store.m_map_mutex);
    auto it = store.m_map.find(key);
    if (it == store.m_map.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> kv_keys_with_prefix(KvStore& store, std::string_view prefix) {
    store.catch_up();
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
    auto hold = TRY(store.hold_for_write_locked());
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
    auto hold = TRY(store.hold_for_write_locked());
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
