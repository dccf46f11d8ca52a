#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "services/storage_lifetime.h"

namespace quorvane::services {

// A service's key-value store: text keys to text values in memory, mirrored to `kv.json` in its
// folder. A change is reported done only once the file holding it has reached the disk, and a
// change whose write failed is taken back, so what a guest was told is what the file says.
// One store serves every worker of its service: all operations are safe from any thread.
class KvStore {
public:
    ~KvStore();  // an Ephemeral store removes its folder with everything in it
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }

private:
    KvStore(std::filesystem::path dir, std::map<std::string, std::string, std::less<>> map, StorageLifetime);
    Result<void> flush_locked();  // m_flush_mutex held

    friend Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path&, StorageLifetime);
    friend Result<void> flush_kv_store(KvStore&);
    friend std::optional<std::string> kv_lookup(const KvStore&, std::string_view);
    friend std::vector<std::string> kv_keys_with_prefix(const KvStore&, std::string_view);
    friend Result<void> kv_store_set(KvStore&, std::string_view, std::string_view);
    friend Result<bool> kv_store_delete(KvStore&, std::string_view);

    std::filesystem::path m_dir;
    // Lock order: m_flush_mutex, then m_map_mutex; never the other way round.
    std::mutex m_flush_mutex;                                // guards no data: one writer and flush at a time
    mutable std::shared_mutex m_map_mutex;                   // guards m_map
    std::map<std::string, std::string, std::less<>> m_map;  // byte-wise key order
    StorageLifetime m_lifetime;
};

// The names of the store's file and of the staging file a flush writes first.
constexpr std::string_view kv_file_name = "kv.json";
constexpr std::string_view kv_staging_name = "kv.json.tmp";

// Opens the store of `dir` (created when missing; the file is not): empty without kv.json or
// with a zero-byte one. Errors: "creating service data dir {}", "reading {}", "parsing {}".
Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& dir, StorageLifetime);

// Writes the whole store to kv.json through kv.json.tmp: written, synced, renamed over, then the
// folder synced (best effort). Errors: "create {}", "write {}", "fsync {}", "rename {} → {}";
// kv.json is then as it was.
Result<void> flush_kv_store(KvStore&);

// A copy of the value of `key`, if present.
std::optional<std::string> kv_lookup(const KvStore&, std::string_view key);

// Copies of the keys that begin with `prefix` (byte-wise; "" matches all), ascending.
std::vector<std::string> kv_keys_with_prefix(const KvStore&, std::string_view prefix);

// Stores `value` under `key` and flushes. On a failed flush the previous value (or absence) is
// back before this returns the flush's error.
Result<void> kv_store_set(KvStore&, std::string_view key, std::string_view value);

// Removes `key`: true when it existed (and the file no longer holds it), false when it was
// absent (the file is not touched). On a failed flush the entry is back.
Result<bool> kv_store_delete(KvStore&, std::string_view key);

// The key list the guests read: a compact JSON array of the keys, e.g. ["ab","abc"].
std::string kv_key_list_json(const std::vector<std::string>& keys);

}  // namespace quorvane::services
