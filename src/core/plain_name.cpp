/*
 * Judges one name by its bytes alone, without touching the file system: the fixed checks come
 * first, then those the rule switches on.
 */
#include "core/plain_name.h"

namespace quorvane::core {

bool is_plain_name(std::string_view name, const PlainNameRule& rule) {
    if (name.empty() || name == "." || name == ".." || name.size() > rule.max_bytes) return false;
    // The explicit length 2 keeps the NUL in the set; a bare literal would end before it.
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
    if (rule.backslash_separates && name.find('\\') != std::string_view::npos) return false;
    if (rule.refuse_drive && name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        return false;
    // Read as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and count as controls.
    if (rule.refuse_controls)
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F || c == ':') return false;
    return true;
}

}  // namespace quorvane::core
