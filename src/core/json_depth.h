#pragma once
#include <cstddef>
#include <string_view>

namespace quorvane::core {

// The deepest nesting of arrays and objects in JSON text, counted outside strings, without
// parsing it; unbalanced text is left for the parser to refuse. Every step over a parsed value
// (dumping it, copying it, walking it) recurses that deep, so outside JSON meets a cap on this
// before it is parsed.
size_t json_nesting_depth(std::string_view text);

}  // namespace quorvane::core
