/*
 * Resolves an entry name into components in one left-to-right pass over the text, with the
 * components kept so far serving as a stack for ".." to pop.
 */
#include "core/archive_name.h"

namespace quorvane::core {

std::optional<std::vector<std::string>> archive_name_parts(std::string_view name, const ArchiveNameRule& rule) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (rule.refuse_colon && name.find(':') != std::string_view::npos) return std::nullopt;
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    if (drive) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    // `<=` allows one more round after a trailing separator: "a/" reaches start 2 with size 2, and
    // the empty part is dropped.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part == "..") {
            // Under WithinTop "a/../b" gives "b", but "a/../../b" meets an empty list at its
            // second "..".
            if (rule.parent_steps == ParentSteps::Refused || parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

}  // namespace quorvane::core
