#pragma once
#include <cstdint>

#include "services/service_runtime.h"

// A service's configuration variables. Only the service's own table is read, never the
// process environment, so no service sees the host's keys or secrets.
namespace quorvane::services {

int32_t env_get(ServiceState& state, int32_t key_ptr, int32_t key_len, int32_t out_ptr, int32_t out_cap);
int32_t env_get_len(ServiceState& state, int32_t key_ptr, int32_t key_len);

}  // namespace quorvane::services
