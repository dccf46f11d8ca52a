#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3_stmt;

// The JSON text forms the service stores write: strings for kv.json and key lists, and the rows
// of a query result.
namespace quorvane::services {

// A query result larger than this is refused rather than built: a guest's runaway SELECT must
// not take the worker's memory with it.
constexpr size_t max_rows_json_bytes = 64u << 20;

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r for those
// controls, \u00xx for the other characters below U+0020, everything else as its bytes
// (the solidus unescaped). Invalid UTF-8 becomes U+FFFD, so the result always parses.
void append_json_string(std::string& out, std::string_view text);

// Appends a double in the shortest form that reads back as the same value: whole values keep
// ".0", magnitudes in [1e-5, 1e16) are positional, others "1e16", "1.5e-7" (no plus sign, no
// leading zeros). Infinities and NaN are written as null.
void append_json_real(std::string& out, double value);

// Appends a blob as the JSON string "base64:" + standard padded base64.
void append_json_blob(std::string& out, std::span<const uint8_t> bytes);

// Appends the current row of `stmt` as a JSON array of its `columns` values, each by the storage
// class SQLite reports for it. False, with `out` partly written, once `out` would pass
// `limit_bytes`; a large value is refused before it is copied.
bool append_row_json(std::string& out, sqlite3_stmt* stmt, int columns, size_t limit_bytes);

}  // namespace quorvane::services
