#include "services/kv_functions.h"

#include "services/service_log.h"

namespace quorvane::services {

namespace {
int32_t unavailable(ServiceState& state) {
    ServiceLog::push(state, "[KV] storage not available");
    return -1;
}
}  // namespace

int32_t kv_get(ServiceState& state, int32_t, int32_t, int32_t, int32_t) { return unavailable(state); }
int32_t kv_get_len(ServiceState& state, int32_t, int32_t) { return unavailable(state); }
int32_t kv_set(ServiceState& state, int32_t, int32_t, int32_t, int32_t) { return unavailable(state); }
int32_t kv_delete(ServiceState& state, int32_t, int32_t) { return unavailable(state); }
int32_t kv_list(ServiceState& state, int32_t, int32_t, int32_t, int32_t) { return unavailable(state); }
int32_t kv_list_len(ServiceState& state, int32_t, int32_t) { return unavailable(state); }

}  // namespace quorvane::services
