#include "core/log_escape.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace quorvane::core {

std::string loggable_text(std::string_view text, size_t max_bytes, CutMark mark) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t length;
        const char32_t c = decode_utf8_at(text, i, &length);
        const bool valid = c != 0xFFFD || text.substr(i, length) == replacement_character;
        if (!valid || c < 0x20 || c == 0x7f) {
            // One byte at a time: each byte of an invalid sequence is invalid on its own too.
            if (i + 1 > max_bytes) break;
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            i += 1;
            continue;
        }
        if (i + length > max_bytes) break;
        out.append(text, i, length);
        i += length;
    }
    if (i < text.size() && mark == CutMark::Ellipsis) out += "…";
    return out;
}

}  // namespace quorvane::core
