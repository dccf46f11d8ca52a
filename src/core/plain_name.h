#pragma once
#include <cstddef>
#include <string_view>

namespace quorvane::core {

// What one plain folder or file name may not hold beyond the common rule. The common rule: not
// empty, not "." or "..", no "/" and no NUL, so it names one entry inside a folder and never a
// path.
struct PlainNameRule {
    bool backslash_separates = true;   // "\" would split the name where Windows reads it
    bool refuse_drive = false;         // "C:…" names a drive on Windows
    bool refuse_controls = false;      // control bytes, DEL and ":" (names a user gives, shown back)
    size_t max_bytes = static_cast<size_t>(-1);
};

bool is_plain_name(std::string_view name, const PlainNameRule& rule = {});

}  // namespace quorvane::core
