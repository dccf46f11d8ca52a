#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/file_lock.h"
#include "core/result.h"
#include "services/storage_lifetime.h"

namespace quorvane::services {

// A service's key-value store: text keys to text values in memory, mirrored to `kv.json` in its
// folder. A change is reported done only once the file holding it has reached the disk, and a
// change whose write failed is taken back, so what a guest was told is what the file says.
// One store serves every worker of its service: all operations are safe from any thread.
// Other stores of the same folder, in this process or another (`serve` beside the desktop app),
// share the file safely: a write takes the folder's lock file, first takes in what the others
// wrote, and counts its change there; a read takes in the others' writes once that count moved.
class KvStore {
public:
    ~KvStore();  // an Ephemeral store removes its folder with everything in it
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }

private:
    KvStore(std::filesystem::path dir, std::map<std::string, std::string, std::less<>> map, StorageLifetime);
    using FileHold = core::Owned<int, core::unlock_file, -1>;  // a lock on m_lock, let go when it goes
    Result<void> open_lock_locked(bool create);
    Result<FileHold> hold_for_write_locked();
    Result<void> reload_locked();
    Result<void> flush_locked();  // m_flush_mutex and the write hold held
    void catch_up();

    friend Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path&, StorageLifetime);
    friend Result<void> flush_kv_store(KvStore&);
    friend std::optional<std::string> kv_lookup(KvStore&, std::string_view);
    friend std::vector<std::string> kv_keys_with_prefix(KvStore&, std::string_view);
    friend Result<void> kv_store_set(KvStore&, std::string_view, std::string_view);
    friend Result<bool> kv_store_delete(KvStore&, std::string_view);

    std::filesystem::path m_dir;
    // Lock order: m_flush_mutex, then the lock file, then m_map_mutex; never the other way round.
    std::mutex m_flush_mutex;                                // one writer, flush or reload at a time
    mutable std::shared_mutex m_map_mutex;                   // guards m_map
    std::map<std::string, std::string, std::less<>> m_map;  // byte-wise key order
    core::Fd m_lock;                                         // kv.lock once open; guarded by m_flush_mutex
    std::atomic<int> m_lock_fd{-1};                          // m_lock's descriptor, for the reads' look
    // The count of changes in kv.lock that m_map holds; written under m_flush_mutex.
    std::atomic<uint64_t> m_generation{0};
    StorageLifetime m_lifetime;
};

// The names of the store's file and of the staging file a flush writes first.
constexpr std::string_view kv_file_name = "kv.json";
constexpr std::string_view kv_staging_name = "kv.json.tmp";
// The lock file the stores of one folder share. It holds "<changes> <pid>\n": how many writes it
// has let through, and the process of the last.
constexpr std::string_view kv_lock_name = "kv.lock";
// How long a write waits for another process's write to finish before it fails, naming it.
constexpr auto kv_lock_wait = std::chrono::seconds(10);

// Opens the store of `dir` (created when missing; the file is not): empty without kv.json or
// with a zero-byte one. Errors: "creating service data dir {}", "reading {}", "parsing {}".
Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& dir, StorageLifetime);

// Writes the whole store to kv.json through kv.json.tmp: written, synced, renamed over, then the
// folder synced (best effort). Errors: "locking {}", "reading {}", "parsing {}", "create {}",
// "write {}", "fsync {}", "rename {} → {}", each over the system's reason; kv.json is then as it was.
Result<void> flush_kv_store(KvStore&);

// A copy of the value of `key`, if present. Like every operation it first takes in what other
// stores of the folder wrote since.
std::optional<std::string> kv_lookup(KvStore&, std::string_view key);

// Copies of the keys that begin with `prefix` (byte-wise; "" matches all), ascending.
std::vector<std::string> kv_keys_with_prefix(KvStore&, std::string_view prefix);

// Stores `value` under `key` and flushes. On a failed flush the previous value (or absence) is
// back before this returns the flush's error.
Result<void> kv_store_set(KvStore&, std::string_view key, std::string_view value);

// Removes `key`: true when it existed (and the file no longer holds it), false when it was
// absent (the file is not touched). On a failed flush the entry is back.
Result<bool> kv_store_delete(KvStore&, std::string_view key);

// The key list the guests read: a compact JSON array of the keys, e.g. ["ab","abc"].
std::string kv_key_list_json(const std::vector<std::string>& keys);

}  // namespace quorvane::services
