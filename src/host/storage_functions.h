#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "wasm/linker.h"

// The guests' key-value store: one file per entry under the storage root, named by its key,
// written through `core::save_atomic` so a save is never half-written. The shell, the desktop
// front end and the host's own control entries share the same folder and key rule.
namespace quorvane::host {

// What the storage host functions need of the host state and of the caller.
struct StorageContext {
    std::filesystem::path storage_root;  // created on the first write
    // The shell module (and the host itself) may write and delete "host." entries; mods may not.
    bool is_shell_caller = false;
};

// Keys whose first component starts with this are the host's own control entries (for example
// "host.games-unlocked", the hidden-games lock). Mods may read them but never change them.
inline constexpr std::string_view host_key_prefix = "host.";

// A key is a relative path whose components, split at "/" and "\", are plain names or ".".
// Refused: a leading separator (a root or a "\\server" share), a drive prefix ("C:"), a ".."
// component, a NUL byte, and a key with no plain name at all (it names the storage root, which
// is no entry). Returns storage_root joined with the plain names.
Result<std::filesystem::path> resolve_storage_key(const std::filesystem::path& storage_root, std::string_view key);

// True when the key names one of the host's control entries ("host." first component).
bool is_host_storage_key(std::string_view key);

// The first `max_bytes` bytes of the entry `key` names, read through the confined lookup (no
// link is followed); none when the key is refused, the entry does not exist or cannot be read.
// For the shell and the host's own entries.
std::optional<std::vector<uint8_t>> read_storage_file(const std::filesystem::path& storage_root, std::string_view key,
                                                      uint64_t max_bytes);

// The entry path of `key`, after creating its parent folders and saving `bytes` atomically.
// For the shell and the host's own entries: the "host." rule does not apply here.
Result<std::filesystem::path> write_storage_file(const std::filesystem::path& storage_root, std::string_view key,
                                                 std::span<const uint8_t> bytes);

// The bodies of the env functions over explicit state. `memory` is the caller's guest memory
// (empty when there is none); every range is checked in 64-bit arithmetic and nothing traps.
namespace env_body {
// Bytes copied (0..out_cap); -1 when no entry exists; -2 for any other failure.
int32_t storage_read(const StorageContext&, std::span<uint8_t> memory, int32_t key_ptr, int32_t key_len,
                     int32_t out_ptr, int32_t out_cap);
// 0 on success; -1 on any failure (a mod writing a "host." entry included, with a warning).
int32_t storage_write(const StorageContext&, std::span<uint8_t> memory, int32_t key_ptr, int32_t key_len,
                      int32_t val_ptr, int32_t val_len);
// 0 on success; -1 on any failure, a missing entry and a mod deleting a "host." entry included.
int32_t storage_delete(const StorageContext&, std::span<uint8_t> memory, int32_t key_ptr, int32_t key_len);
}  // namespace env_body

// The env rows: the host state and the memory come from the caller.
int32_t storage_read(wasm::Caller&, int32_t key_ptr, int32_t key_len, int32_t out_ptr, int32_t out_cap);
int32_t storage_write(wasm::Caller&, int32_t key_ptr, int32_t key_len, int32_t val_ptr, int32_t val_len);
int32_t storage_delete(wasm::Caller&, int32_t key_ptr, int32_t key_len);

}  // namespace quorvane::host
