/*
 * Turns SQLite values and plain strings into JSON text by appending straight to the caller's
 * string, with no document tree in between. append_row_json walks the columns of one row and picks
 * a writer by storage class; the string, real and blob writers also work alone. Only
 * append_row_json keeps a size limit, and it measures the whole of `out`, so rows gathered in one
 * string share one limit. What was appended before a refusal stays there.
 */
#include "services/rows_json.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base64.h"
#include "core/utf8.h"

namespace quorvane::services {

namespace {

// Positional form for magnitudes in [1e-5, 1e16); exponent form outside.
constexpr double min_positional_magnitude = 1e-5;
// Below 1e16 the exponent is at most 15, so the positional form has at most 16 digits before the
// point.
constexpr double max_positional_magnitude = 1e16;

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped_ascii(std::string& out, char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
        out += "\\u00";
        out += hex_digits[(c >> 4) & 0xf];
        out += hex_digits[c & 0xf];
        return;
    }
    out += c;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            append_escaped_ascii(out, text[i]);
            ++i;
            continue;
        }
        size_t length = 0;
        const char32_t cp = core::decode_utf8_at(text, i, &length);
        const std::string_view sequence = text.substr(i, length);
        // A real U+FFFD decodes like a broken sequence; only its own three bytes tell them apart.
        if (cp == 0xFFFD && sequence != core::replacement_character)
            out += core::replacement_character;
        else
            out += sequence;
        // The length covers broken bytes too, so one broken sequence yields one replacement
        // character and the scan resumes right behind it.
        i += length;
    }
    out += '"';
}

void append_json_real(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Zero lies below the positional range and would otherwise come out as 0e0. The comparison
    // also matches negative zero, whose sign only signbit shows.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // The shortest round-trip digits, taken apart and laid out again in our own form.
    char buf[64];
    // Without a precision, to_chars picks the fewest digits that read back as the same double.
    // 1234.5 gives "1.2345e+03", which is split below into the digits 12345 and the exponent 3.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
    const size_t e_at = sci.find('e');
    if (e_at == std::string_view::npos) {
        out += "null";
        return;
    }
    std::string_view mantissa = sci.substr(0, e_at);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars takes a minus sign but not a plus; with the plus left in, the exponent would stay
    // 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    if (negative) out += '-';
    const double magnitude = std::fabs(value);
    if (magnitude >= min_positional_magnitude && magnitude < max_positional_magnitude) {
        if (exponent >= 0) {
            // Scientific form has one digit before the point, hence the + 1. For 1200 the digits
            // 12 are padded to four places, giving 1200.0; for 1234.5 the digits 12345 are cut
            // after four.
            const size_t whole = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, whole);
                out += '.';
                out.append(digits, whole);
            }
        } else {
            out += "0.";
            // The zeros between the point and the first digit: 0.00015 has the digits 15 and
            // exponent -4, so three zeros.
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    // A single digit gets no point: 1e16 stays 1e16, while the digits 15 with exponent -7 give
    // 1.5e-7.
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
}

// The base64 alphabet has neither quote nor backslash, so nothing needs escaping.
void append_json_blob(std::string& out, std::span<const uint8_t> bytes) {
    out += "\"base64:";
    core::base64_append(out, bytes);
    out += '"';
}

bool append_row_json(std::string& out, sqlite3_stmt* stmt, int columns, size_t limit_bytes) {
    out += '[';
    for (int i = 0; i < columns; ++i) {
        if (i > 0) out += ',';
        // The type first: asking a number for its byte count converts it to text.
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(stmt, i)); break;
        case SQLITE_FLOAT: append_json_real(out, sqlite3_column_double(stmt, i)); break;
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // Asked after the text call, since that call may convert the value and the count must
            // be of the converted bytes.
            const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            // A huge value is refused before it is copied, not after.
            if (out.size() + n > limit_bytes) return false;
            append_json_string(out, text ? std::string_view(text, n) : std::string_view());
            break;
        }
        case SQLITE_BLOB: {
            const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
            const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            if (out.size() + n > limit_bytes) return false;
            // SQLite returns a null pointer for a blob of length zero, which is written as
            // "base64:" with nothing behind it.
            append_json_blob(out, blob ? std::span<const uint8_t>(blob, n) : std::span<const uint8_t>());
            break;
        }
        default: out += "null"; break;
        }
        // The checks on n count raw bytes, but the written form can be longer: a control character
        // may take six characters, and three blob bytes take four. This catches that growth.
        if (out.size() > limit_bytes) return false;
    }
    out += ']';
    return out.size() <= limit_bytes;
}

}  // namespace quorvane::services
