/*
 * Answers a guest's queries about its configuration variables, either copying a value out or
 * giving only its size in bytes.
 */
#include "services/service_env.h"

#include "services/guest_interface.h"

namespace quorvane::services {

namespace {
// Null for an unreadable name, a missing table or an absent variable alike. The pointer leads into
// state.env and is good only while that table lives.
const std::string* lookup(const ServiceState& state, int32_t key_ptr, int32_t key_len) {
    auto name = read_service_guest_str(state, key_ptr, key_len);
    if (!name || !state.env) return nullptr;
    auto it = state.env->find(*name);
    return it == state.env->end() ? nullptr : &it->second;
}
}  // namespace

int32_t env_get(ServiceState& state, int32_t key_ptr, int32_t key_len, int32_t out_ptr, int32_t out_cap) {
    const std::string* value = lookup(state, key_ptr, key_len);
    if (!value) return -1;
    return copy_to_guest(state, out_ptr, out_cap, *value);
}

int32_t env_get_len(ServiceState& state, int32_t key_ptr, int32_t key_len) {
    const std::string* value = lookup(state, key_ptr, key_len);
    return value ? int32_t(value->size()) : -1;
}

}  // namespace quorvane::services
