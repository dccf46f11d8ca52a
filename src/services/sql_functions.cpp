#include "services/sql_functions.h"

#include "services/service_log.h"

namespace quorvane::services {

int32_t sql_exec(ServiceState& state, int32_t, int32_t, int32_t, int32_t) {
    ServiceLog::push(state, "[sql_exec] storage not available");
    return -1;
}

int32_t sql_query(ServiceState& state, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    ServiceLog::push(state, "[sql_query] storage not available");
    return -1;
}

}  // namespace quorvane::services
