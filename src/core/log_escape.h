#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::core {

// Whether a cut text says so in the log line.
enum class CutMark { None, Ellipsis };

// Outside text (a mod's, a configuration file's) made safe for one log line: control characters
// and the bytes of invalid UTF-8 escaped as \xNN, so it can neither break nor forge a line, and
// cut at a character boundary to at most `max_bytes` of the input.
std::string loggable_text(std::string_view text, size_t max_bytes, CutMark = CutMark::None);

}  // namespace quorvane::core
