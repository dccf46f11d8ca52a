#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

struct sqlite3_stmt;

// Running one guest statement on a connection: its parameters, its binding, and its outcome as a
// change count or as rows JSON.
namespace quorvane::services {

class DbConnection;

// One parameter ready for binding: Null, Integer, Real or Text.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// The parameters text of sql_exec and sql_query: blank means none, else a JSON array whose
// elements bind by position (true/false as 1/0, integers past 64 bits as Real, arrays and objects
// as their compact JSON text). Errors: "expected JSON array, got: {}" (the trimmed text),
// "expected JSON array of params, got {}" (the value).
Result<std::vector<SqlValue>> parse_sql_params(std::string_view text);

// Binds `values` to parameters 1, 2, …; a count that differs from the statement's gives
// "Wrong number of parameters passed to query. Got {}, needed {}" (counting stops one past it).
Result<void> bind_sql_params(sqlite3_stmt* stmt, const std::vector<SqlValue>& values);

// Runs the first statement of `sql`, which must return no rows. The count of rows it changed:
// 0 when it changed none (so a CREATE after an INSERT does not repeat the INSERT's count),
// at most 2,147,483,647.
Result<int32_t> sql_exec_on(DbConnection&, std::string_view sql, const std::vector<SqlValue>& values);

// Runs the first statement of `sql` and returns all its rows as JSON: [[1,null,2.5],[2,"a",null]].
// A result past max_rows_json_bytes gives "result exceeds 67108864 bytes".
Result<std::string> sql_query_on(DbConnection&, std::string_view sql, const std::vector<SqlValue>& values);

}  // namespace quorvane::services
