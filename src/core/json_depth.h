#pragma once
#include <cstddef>
#include <string_view>

namespace quorvane::core {

// The deepest nesting of arrays and objects in JSON text, counted outside strings, without
// parsing it; unbalanced text is left for the parser to refuse. Every step over a parsed value
// (dumping it, copying it, walking it) recurses that deep, so outside JSON meets a cap on this
// before it is parsed.
size_t json_nesting_depth(std::string_view text);

// Whether json_nesting_depth(text) is at most `max_depth`. Text that opens no more arrays and
// objects than that cannot nest deeper, so most text is answered by a count of its "[" and "{"
// alone, far cheaper than the scan.
bool json_nesting_within(std::string_view text, size_t max_depth);

// Where a scan of JSON text stands in its strings.
struct JsonStringState {
    bool in_string = false;
    bool escaped = false;
    // Steps over `c` when it lies inside a string (its closing quote included); false otherwise,
    // an opening quote too, which the scan then marks with `in_string`.
    bool skip(char c) {
        if (!in_string) return false;
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        return true;
    }
};

// json_nesting_depth over text that arrives in pieces.
class JsonNestingScan {
public:
    void add(std::string_view piece);
    size_t deepest() const { return m_deepest; }

private:
    size_t m_depth = 0;
    size_t m_deepest = 0;
    JsonStringState m_string;
};

// Counts the values JSON text would parse into (each array, object, string, member name and other
// scalar), as the text arrives in pieces and without parsing it: what a parsed document costs grows
// with this count far more than with its bytes ("{}," is one object in three bytes). Text that is no
// JSON is counted alike; the parser refuses it later.
class JsonValueCounter {
public:
    // Counts the values that begin in `piece`, which goes on where the last piece ended; returns
    // the count so far.
    size_t add(std::string_view piece);
    size_t count() const { return m_count; }

private:
    size_t m_count = 0;
    JsonStringState m_string;
    bool m_in_scalar = false;  // inside a number or a literal
};

// The values `text` holds, as JsonValueCounter counts them.
size_t json_value_count(std::string_view text);

}  // namespace quorvane::core
