#pragma once
#include <cstdint>

#include "services/service_runtime.h"

// The key-value rows of a service's env functions, over the request's KvStore. A failed write
// is -1, changes nothing and leaves a "[KV] set failed: …" or "[KV] delete failed: …" line
// (process log at warn, and the service's log); a request without a store gets -1, silently.
// kv_set returns 0 and kv_delete 1 only once kv.json on disk holds the change.
namespace quorvane::services {

int32_t kv_get(ServiceState& state, int32_t key_ptr, int32_t key_len, int32_t out_ptr, int32_t out_cap);
int32_t kv_get_len(ServiceState& state, int32_t key_ptr, int32_t key_len);
int32_t kv_set(ServiceState& state, int32_t key_ptr, int32_t key_len, int32_t val_ptr, int32_t val_len);
int32_t kv_delete(ServiceState& state, int32_t key_ptr, int32_t key_len);
int32_t kv_list(ServiceState& state, int32_t prefix_ptr, int32_t prefix_len, int32_t out_ptr, int32_t out_cap);
int32_t kv_list_len(ServiceState& state, int32_t prefix_ptr, int32_t prefix_len);

}  // namespace quorvane::services
