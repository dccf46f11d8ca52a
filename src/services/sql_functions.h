#pragma once
#include <cstdint>

#include "services/service_runtime.h"

// The SQL rows of a service's env functions, over the request's DbPool; they honour the
// state's deadline. Failures are -1 and leave a line in the service's log.
namespace quorvane::services {

int32_t sql_exec(ServiceState& state, int32_t sql_ptr, int32_t sql_len, int32_t params_ptr, int32_t params_len);
int32_t sql_query(ServiceState& state, int32_t sql_ptr, int32_t sql_len, int32_t params_ptr, int32_t params_len,
                  int32_t out_ptr, int32_t out_cap);

}  // namespace quorvane::services
