/*
 * Carries out a guest's SQL calls on a connection from its service's pool. Both functions read the
 * statement and its parameters from guest memory and go through with_connection, which parses the
 * parameters, checks out a connection, sets the request's deadline on it and logs a failure at any
 * of these steps; the guest sees only -1. A query result that does not fit the guest's buffer is
 * kept in the request's state, so that an identical call right after can fetch it without running
 * the statement again.
 */
#include "services/sql_functions.h"

#include <algorithm>

#include "services/db_pool.h"
#include "services/guest_interface.h"
#include "services/service_log.h"
#include "services/sql_statements.h"

namespace quorvane::services {

namespace {

// The maximum time point stands for no deadline and is passed on as an empty optional.
std::optional<SqlClock::time_point> deadline_of(const ServiceState& state) {
    if (state.deadline == SqlClock::time_point::max()) return std::nullopt;
    return state.deadline;
}

int32_t failed(ServiceState& state, std::string_view function, std::string_view what, const Error& error) {
    ServiceLog::push_owned(state, fmt::format("[{}] {}{}", function, what, error.message()));
    return -1;
}

// Runs one statement with `run` on a connection of the request's pool; the lines say which
// function failed and at which step.
template <typename T, typename Run>
Result<T> with_connection(ServiceState& state, std::string_view function, std::string_view params, Run run) {
    if (!state.db) {
        ServiceLog::push(state, "[SQL] db unavailable");
        return Error("db unavailable");
    }
    // Parsed before the checkout, so malformed parameters never occupy a connection.
    auto values = parse_sql_params(params);
    if (!values.ok()) {
        failed(state, function, "bad params: ", values.error());
        return std::move(values).error();
    }
    auto connection = checkout_connection(*state.db);
    if (!connection.ok()) {
        failed(state, function, "", connection.error());
        return std::move(connection).error();
    }
    (*connection)->set_deadline(deadline_of(state));
    auto result = run(**connection, *values);
    if (!result.ok()) {
        failed(state, function, "", result.error());
        return std::move(result).error();
    }
    return result;
}

}  // namespace

int32_t sql_exec(ServiceState& state, int32_t sql_ptr, int32_t sql_len, int32_t params_ptr, int32_t params_len) {
    // A kept result serves only the very next SQL call, and this statement may change the rows it
    // was read from.
    state.kept_query.reset();
    const auto sql = read_service_guest_str(state, sql_ptr, sql_len);
    if (!sql) return -1;
    const std::string params = read_service_guest_str(state, params_ptr, params_len).value_or("");
    auto changed = with_connection<int32_t>(
        state, "sql_exec", params,
        [&](DbConnection& db, const std::vector<SqlValue>& values) { return sql_exec_on(db, *sql, values); });
    return changed.ok() ? *changed : -1;
}

int32_t sql_query(ServiceState& state, int32_t sql_ptr, int32_t sql_len, int32_t params_ptr, int32_t params_len,
                  int32_t out_ptr, int32_t out_cap) {
    // Taken whatever comes next: it serves only the call right after the one that kept it.
    std::shared_ptr<KeptQueryResult> kept = std::move(state.kept_query);
    const auto sql = read_service_guest_str(state, sql_ptr, sql_len);
    if (!sql) return -1;
    std::string params = read_service_guest_str(state, params_ptr, params_len).value_or("");

    std::string json;
    // Both texts must match exactly; otherwise the kept rows belong to a different query and the
    // statement runs anew.
    if (kept && kept->sql == *sql && kept->params == params) {
        json = std::move(kept->json);
    } else {
        auto rows = with_connection<std::string>(
            state, "sql_query", params,
            [&](DbConnection& db, const std::vector<SqlValue>& values) { return sql_query_on(db, *sql, values); });
        if (!rows.ok()) return -1;
        json = std::move(rows).value();
    }

    // Rows JSON is at most max_rows_json_bytes, well inside an i32.
    const auto length = static_cast<int32_t>(json.size());
    // A capacity of 0 just asks for the size. With 500 bytes of JSON and room for 100, the call
    // returns 500 and keeps the JSON; the same call with room for 500 then takes it from there.
    const int32_t copied = out_cap > 0 ? copy_to_guest(state, out_ptr, out_cap, json) : 0;
    if (copied < length) {
        // The old holder is reused if there was one, even for another query, since all three of
        // its fields are overwritten.
        auto keep = kept ? std::move(kept) : std::make_shared<KeptQueryResult>();
        keep->sql = *sql;
        keep->params = std::move(params);
        keep->json = std::move(json);
        state.kept_query = std::move(keep);
    }
    return length;
}

}  // namespace quorvane::services
