/*
 * Answers a guest's key-value calls: reads the key, value or prefix from guest memory, works on
 * the request's store, and returns a status or length or copies the result out. Reads come in
 * pairs, one call for the size and one for the content. Each call looks at the store afresh, so
 * the content may have changed since its size was asked.
 */
#include "services/kv_functions.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "services/guest_interface.h"
#include "services/kv_store.h"
#include "services/service_log.h"

namespace quorvane::services {

namespace {

constexpr std::string_view log_target = "quorsvc";

int32_t length_of(std::string_view text) {
    // Without the cap a size of 3000000000 would turn into -1294967296 and look like a failure.
    return static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
}

// A failed write goes to the process log at warn level and to the service's own log, with the
// system's reason under the step that failed: that reason is what the service's owner acts on.
int32_t write_failed(ServiceState& state, std::string_view what, const Error& error) {
    const std::string line = fmt::format("[KV] {} failed: {}", what, error.to_string());
    if (state.log) {
        service_log(ServiceLogLevel::Warn, *state.log, line);
    } else {
        log::warn(log_target, "{}", line);
    }
    return -1;
}

// Needs a store: callers check `state.kv` first.
std::string key_list(const ServiceState& state, int32_t prefix_ptr, int32_t prefix_len) {
    // An unreadable prefix lists everything, as the empty one does.
    const std::string prefix = read_service_guest_str(state, prefix_ptr, prefix_len).value_or("");
    return kv_key_list_json(kv_keys_with_prefix(*state.kv, prefix));
}

}  // namespace

int32_t kv_get(ServiceState& state, int32_t key_ptr, int32_t key_len, int32_t out_ptr, int32_t out_cap) {
    const auto key = read_service_guest_str(state, key_ptr, key_len);
    if (!key || !state.kv) return -1;
    const auto value = kv_lookup(*state.kv, *key);
    if (!value) return -1;
    return copy_to_guest(state, out_ptr, out_cap, *value);
}

int32_t kv_get_len(ServiceState& state, int32_t key_ptr, int32_t key_len) {
    const auto key = read_service_guest_str(state, key_ptr, key_len);
    if (!key || !state.kv) return -1;
    const auto value = kv_lookup(*state.kv, *key);
    // 0 means the key holds an empty value, -1 that there is no such key or the call failed.
    return value ? length_of(*value) : -1;
}

int32_t kv_set(ServiceState& state, int32_t key_ptr, int32_t key_len, int32_t val_ptr, int32_t val_len) {
    const auto key = read_service_guest_str(state, key_ptr, key_len);
    const auto value = read_service_guest_str(state, val_ptr, val_len);
    // Both strings are read before the store is touched, so an unreadable value leaves the old one
    // in place.
    if (!key || !value || !state.kv) return -1;
    auto stored = kv_store_set(*state.kv, *key, *value);
    if (!stored.ok()) return write_failed(state, "set", stored.error());
    return 0;
}

int32_t kv_delete(ServiceState& state, int32_t key_ptr, int32_t key_len) {
    const auto key = read_service_guest_str(state, key_ptr, key_len);
    if (!key || !state.kv) return -1;
    auto removed = kv_store_delete(*state.kv, *key);
    if (!removed.ok()) return write_failed(state, "delete", removed.error());
    // 0 means the key was not there, in which case kv.json is not rewritten.
    return *removed ? 1 : 0;
}

int32_t kv_list(ServiceState& state, int32_t prefix_ptr, int32_t prefix_len, int32_t out_ptr, int32_t out_cap) {
    if (!state.kv) return -1;
    return copy_to_guest(state, out_ptr, out_cap, key_list(state, prefix_ptr, prefix_len));
}

int32_t kv_list_len(ServiceState& state, int32_t prefix_ptr, int32_t prefix_len) {
    if (!state.kv) return -1;
    // Counts bytes of the JSON text, not keys: the keys a and b give ["a","b"], so 9, and no match
    // gives [], so 2.
    return length_of(key_list(state, prefix_ptr, prefix_len));
}

}  // namespace quorvane::services
