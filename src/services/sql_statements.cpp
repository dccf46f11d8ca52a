/*
 * Takes a guest's SQL text and JSON parameters to one run of a SQLite statement. The parameters
 * are parsed into typed values first; both runners then share one prepare-and-bind step, after
 * which one returns a change count and the other builds rows as JSON text. Nothing is stepped
 * until binding has succeeded, so a wrong parameter count leaves the data untouched. Failures
 * travel up as Result errors.
 */
#include "services/sql_statements.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/json_depth.h"
#include "core/utf8.h"
#include "services/db_pool.h"
#include "services/rows_json.h"

namespace quorvane::services {

namespace {

using nlohmann::json;

// Deeper parameter values are refused before they are parsed.
constexpr size_t max_param_nesting = 256;

// Invalid UTF-8 is written as the replacement character instead of throwing; whatever else dump
// throws ends as the text null.
std::string compact(const json& value) {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

SqlValue to_sql_value(const json& element) {
    switch (element.type()) {
    case json::value_t::null: return nullptr;
    case json::value_t::boolean: return int64_t{element.get<bool>() ? 1 : 0};
    case json::value_t::number_integer: return element.get<int64_t>();
    case json::value_t::number_unsigned: {
        const auto u = element.get<uint64_t>();
        // The parser stores integers without a minus sign as unsigned, so a plain 5 arrives here
        // and must become Integer. 9223372036854775807 still fits; 9223372036854775808 would turn
        // negative in the cast, so it goes on as a double.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
        return static_cast<double>(u);
    }
    case json::value_t::number_float: return element.get<double>();
    case json::value_t::string: return element.get<std::string>();
    default: return compact(element);
    }
}

// A failed step or reset: SQLite's message for the connection, taken before anything resets it.
Error sqlite_error(sqlite3_stmt* stmt) { return Error(sqlite3_errmsg(sqlite3_db_handle(stmt))); }

Result<PreparedStatement> prepare_bound(DbConnection& connection, std::string_view sql,
                                        const std::vector<SqlValue>& values) {
    auto stmt = TRY(connection.prepare(sql));
    // Blank or comment-only SQL prepares without an error but yields a null statement, which must
    // be caught before binding and stepping.
    if (!stmt.get()) return Error("the SQL text holds no statement");
    TRY(bind_sql_params(stmt.get(), values));
    return stmt;
}

}  // namespace

Result<std::vector<SqlValue>> parse_sql_params(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return std::vector<SqlValue>{};
    const auto unparsable = [&](std::string why) {
        return Error(std::move(why)).context(fmt::format("expected JSON array, got: {}", trimmed));
    };
    // Writing a nested element back out recurses once per level: a guest's million brackets
    // must not reach it.
    if (core::json_nesting_depth(trimmed) > max_param_nesting) return unparsable("nested too deeply");
    json doc;
    try {
        // With exceptions off, bad syntax comes back as a discarded value, tested below; the catch
        // is for other throws, such as a failed allocation.
        doc = json::parse(trimmed.begin(), trimmed.end(), nullptr, /*allow_exceptions=*/false);
    } catch (const std::exception& e) {
        return unparsable(e.what());
    }
    if (doc.is_discarded()) return unparsable("not valid JSON");
    if (!doc.is_array()) return Error::msg("expected JSON array of params, got {}", compact(doc));
    std::vector<SqlValue> values;
    values.reserve(doc.size());
    for (const auto& element : doc) values.push_back(to_sql_value(element));
    return values;
}

Result<void> bind_sql_params(sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
    // SQLite reports the highest parameter number, not how many placeholders are written: a
    // statement using ?1 twice needs one value, one using only ?3 needs three.
    const int needed = sqlite3_bind_parameter_count(stmt);
    int bound = 0;
    for (const auto& value : values) {
        if (bound == needed) {
            ++bound;  // one past is enough to tell the guest it gave too many
            break;
        }
        const int index = bound + 1;
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(value)) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (const auto* i = std::get_if<int64_t>(&value)) {
            rc = sqlite3_bind_int64(stmt, index, *i);
        } else if (const auto* d = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(stmt, index, *d);
        } else {
            const auto& text = std::get<std::string>(value);
            // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the values need not
            // outlive the binding.
            rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return sqlite_error(stmt);
        ++bound;
    }
    // For two parameters, five values stop at 3 and report "Got 3, needed 2"; a single value
    // reports "Got 1, needed 2".
    if (bound != needed)
        return Error::msg("Wrong number of parameters passed to query. Got {}, needed {}", bound, needed);
    return ok();
}

Result<int32_t> sql_exec_on(DbConnection& connection, std::string_view sql, const std::vector<SqlValue>& values) {
    auto stmt = TRY(prepare_bound(connection, sql, values));
    sqlite3* db = connection.handle();
    // Must be read before the step. From a total of 10, an UPDATE of three rows moves it to 13 and
    // 3 is returned; a CREATE TABLE leaves it at 10 and 0 is returned.
    const sqlite3_int64 total_before = sqlite3_total_changes64(db);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return Error("Execute returned results - did you mean to call query?");
    if (rc != SQLITE_DONE) return sqlite_error(stmt.get());
    if (sqlite3_reset(stmt.get()) != SQLITE_OK) return sqlite_error(stmt.get());
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE; only a statement
    // that changed rows itself moves the total.
    if (sqlite3_total_changes64(db) == total_before) return 0;
    const sqlite3_int64 changes = sqlite3_changes64(db);
    // Clamping before the narrowing turns 3,000,000,000 changes into 2,147,483,647 rather than a
    // negative number, which could pass for a failure.
    return static_cast<int32_t>(std::clamp<sqlite3_int64>(changes, 0, std::numeric_limits<int32_t>::max()));
}

Result<std::string> sql_query_on(DbConnection& connection, std::string_view sql, const std::vector<SqlValue>& values) {
    auto stmt = TRY(prepare_bound(connection, sql, values));
    const int columns = sqlite3_column_count(stmt.get());
    std::string out;
    out.reserve(128);
    out += '[';
    const auto too_large = [] { return Error::msg("result exceeds {} bytes", max_rows_json_bytes); };
    for (bool first = true;; first = false) {
        // A statement that yields no rows reaches SQLITE_DONE on the first step and gives []; an
        // error on a later step discards the rows already written.
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            if (!first) out += ',';
            // One byte stays free for the closing bracket.
            if (!append_row_json(out, stmt.get(), columns, max_rows_json_bytes - 1)) return too_large();
            continue;
        }
        if (rc == SQLITE_DONE) {
            if (sqlite3_reset(stmt.get()) != SQLITE_OK) return sqlite_error(stmt.get());
            break;
        }
        return sqlite_error(stmt.get());
    }
    out += ']';
    return out;
}

}  // namespace quorvane::services
