#pragma once
#include <cstdint>
#include <string>

#include "services/service_runtime.h"

// The SQL rows of a service's env functions, over the request's DbPool; a statement still
// running at the state's deadline is interrupted. Failures are -1 and leave a line in the
// service's log: "[SQL] db unavailable", "[sql_exec] bad params: …", "[sql_exec] …" (and the
// same for sql_query).
namespace quorvane::services {

// sql_query's rows that did not fit the guest's buffer, kept for the one call that may follow
// with the same SQL and parameters text: that call is served them instead of running the
// statement again (an INSERT … RETURNING must not insert twice).
struct KeptQueryResult {
    std::string sql;
    std::string params;
    std::string json;
};

int32_t sql_exec(ServiceState& state, int32_t sql_ptr, int32_t sql_len, int32_t params_ptr, int32_t params_len);
int32_t sql_query(ServiceState& state, int32_t sql_ptr, int32_t sql_len, int32_t params_ptr, int32_t params_len,
                  int32_t out_ptr, int32_t out_cap);

}  // namespace quorvane::services
