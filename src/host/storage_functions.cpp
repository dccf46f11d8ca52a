#include "host/storage_functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/owned.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "host/guest_paths.h"
#include "host/host_state.h"
#include "host/storage_files.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime::wasm_imports";

// How much of a refused key reaches the log line.
constexpr size_t max_logged_key_bytes = 120;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The key's plain-name components, or none when the key may not name an entry. Both separators
// split, so a key means the same entry whichever platform wrote it.
std::optional<std::vector<std::string_view>> key_components(std::string_view key) {
    if (key.find('\0') != std::string_view::npos) return std::nullopt;  // would cut the path short
    if (!key.empty() && is_separator(key.front())) return std::nullopt; // a root, or a "\\server" share
    // A drive prefix ("C:", "c:save") would leave the root on the system the store came from.
    if (key.size() >= 2 && key[1] == ':' &&
        ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z')))
        return std::nullopt;
    if (core::has_parent_component(key)) return std::nullopt;
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = start;
        while (end < key.size() && !is_separator(key[end])) ++end;
        std::string_view part = key.substr(start, end - start);
        if (!part.empty() && part != ".") names.push_back(part);
        start = end + 1;
    }
    if (names.empty()) return std::nullopt;  // the storage root itself is no entry
    return names;
}

std::optional<fs::path> entry_path(const fs::path& root, std::string_view key) {
    // Without a root every key would land in the working folder.
    if (root.empty()) return std::nullopt;
    auto names = key_components(key);
    if (!names) return std::nullopt;
    fs::path path = root;
    for (auto name : *names) path /= fs::path(std::string(name));
    return path;
}

// The key's bytes when they are valid UTF-8. Invalid keys are refused rather than repaired, so
// two different byte strings can never name one file.
std::optional<std::string> read_key(std::span<uint8_t> memory, int32_t ptr, int32_t len) {
    auto raw = wasm::GuestView(memory).range(ptr, len);
    if (!raw) return std::nullopt;
    std::string key(raw->begin(), raw->end());
    if (core::sanitize_utf8(key) != key) return std::nullopt;
    return key;
}

// Mods may not change the host's control entries. The refusal is the one thing logged here,
// because it points at a mod trying to lift a lock.
bool refuse_host_key(const StorageContext& ctx, std::string_view key, std::string_view function) {
    if (ctx.is_shell_caller || !is_host_storage_key(key)) return false;
    log::warn(log_target, "{}: mods may not change host entry \"{}\"", function,
              loggable_guest_text(key, max_logged_key_bytes));
    return true;
}

std::span<uint8_t> memory_of(const wasm::Caller& caller) {
    auto memory = caller.memory();
    return memory ? memory->span() : std::span<uint8_t>();
}

StorageContext context_of(const wasm::Caller& caller) {
    auto* state = caller.data<HostState>();
    if (!state) return StorageContext{fs::path(), false};
    bool shell = state->shell_instance_id && *state->shell_instance_id == caller.instance().id();
    return StorageContext{state->storage_root, shell};
}

}  // namespace

Result<fs::path> resolve_storage_key(const fs::path& storage_root, std::string_view key) {
    if (storage_root.empty()) return Error::msg("no storage folder is set");
    auto path = entry_path(storage_root, key);
    if (!path)
        return Error::msg("storage key \"{}\" is not a relative path of plain names",
                          loggable_guest_text(key, max_logged_key_bytes));
    return *path;
}

bool is_host_storage_key(std::string_view key) {
    // The first plain name decides, so "./host.x" and "host.x/y" count as well.
    auto names = key_components(key);
    return names && names->front().starts_with(host_key_prefix);
}

Result<fs::path> write_storage_file(const fs::path& storage_root, std::string_view key,
                                    std::span<const uint8_t> bytes) {
    fs::path path = TRY(resolve_storage_key(storage_root, key));
    // The reason stands inside the message: a console reply quotes the message alone.
    if (auto written = write_storage_entry(storage_root, *key_components(key), bytes); !written)
        return Error(written.error().kind(),
                     fmt::format("saving storage entry {}: {}", path.string(), written.error().message()));
    return path;
}

std::optional<std::vector<uint8_t>> read_storage_file(const fs::path& storage_root, std::string_view key,
                                                      uint64_t max_bytes) {
    if (storage_root.empty()) return std::nullopt;
    auto names = key_components(key);
    if (!names) return std::nullopt;
    auto value = read_storage_entry(storage_root, *names, max_bytes);
    if (!value || !*value) return std::nullopt;
    return std::move(**value);
}

namespace env_body {

int32_t storage_read(const StorageContext& ctx, std::span<uint8_t> memory, int32_t key_ptr, int32_t key_len,
                     int32_t out_ptr, int32_t out_cap) {
    auto key = read_key(memory, key_ptr, key_len);
    if (!key) return -2;
    auto names = key_components(*key);
    if (!names || ctx.storage_root.empty()) return -2;
    if (out_cap < 0) return -2;  // the result counts bytes in an i32

    // Only the part that fits is read: values have no size limit on the host side, and this
    // buffer is bounded by the guest's own memory.
    auto value = read_storage_entry(ctx.storage_root, *names, uint64_t(out_cap));
    if (!value) return -2;
    if (!*value) return -1;
    const std::vector<uint8_t>& bytes = **value;
    auto out = wasm::GuestView(memory).writable_range(out_ptr, int32_t(bytes.size()));
    if (!out) return -2;
    if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
    return int32_t(bytes.size());
}

int32_t storage_write(const StorageContext& ctx, std::span<uint8_t> memory, int32_t key_ptr, int32_t key_len,
                      int32_t val_ptr, int32_t val_len) {
    auto key = read_key(memory, key_ptr, key_len);
    if (!key) return -1;
    auto bytes = wasm::GuestView(memory).range(val_ptr, val_len);
    if (!bytes) return -1;
    std::vector<uint8_t> value(bytes->begin(), bytes->end());
    auto names = key_components(*key);
    if (!names || ctx.storage_root.empty()) return -1;
    if (refuse_host_key(ctx, *key, "storage_write")) return -1;
    return write_storage_entry(ctx.storage_root, *names, value).ok() ? 0 : -1;
}

int32_t storage_delete(const StorageContext& ctx, std::span<uint8_t> memory, int32_t key_ptr, int32_t key_len) {
    auto key = read_key(memory, key_ptr, key_len);
    if (!key) return -1;
    auto names = key_components(*key);
    if (!names || ctx.storage_root.empty()) return -1;
    if (refuse_host_key(ctx, *key, "storage_delete")) return -1;
    return delete_storage_entry(ctx.storage_root, *names).ok() ? 0 : -1;
}

}  // namespace env_body

int32_t storage_read(wasm::Caller& caller, int32_t key_ptr, int32_t key_len, int32_t out_ptr, int32_t out_cap) {
    if (!caller.data<HostState>()) return -2;
    return env_body::storage_read(context_of(caller), memory_of(caller), key_ptr, key_len, out_ptr, out_cap);
}

int32_t storage_write(wasm::Caller& caller, int32_t key_ptr, int32_t key_len, int32_t val_ptr, int32_t val_len) {
    if (!caller.data<HostState>()) return -1;
    return env_body::storage_write(context_of(caller), memory_of(caller), key_ptr, key_len, val_ptr, val_len);
}

int32_t storage_delete(wasm::Caller& caller, int32_t key_ptr, int32_t key_len) {
    if (!caller.data<HostState>()) return -1;
    return env_body::storage_delete(context_of(caller), memory_of(caller), key_ptr, key_len);
}

}  // namespace quorvane::host
