#include "toolchain/git_names.h"

#include <string>

#include "core/ascii.h"
#include "core/utf8.h"

namespace quorvane::toolchain {
namespace {

// The name as Windows reads it: up to a separator or the ':' of an alternate data stream.
std::string_view ntfs_name(std::string_view name) {
    const size_t end = name.find_first_of("\\/:");
    return end == std::string_view::npos ? name : name.substr(0, end);
}

// `name` is `word` (any case), then only dots and blanks, which Windows drops from names.
bool is_ntfs_form(std::string_view name, std::string_view word) {
    if (name.size() < word.size() || core::ascii_lower(name.substr(0, word.size())) != word) return false;
    return name.substr(word.size()).find_first_not_of(". ") == std::string_view::npos;
}

// Code points HFS+ leaves out when it compares names, so ".g\u200Cit" opens ".git" there.
bool is_hfs_ignored(uint32_t cp) {
    return (cp >= 0x200C && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x206A && cp <= 0x206F) ||
           cp == 0xFEFF;
}

bool is_hfs_dotgit(std::string_view name) {
    std::string kept;
    for (size_t at = 0; at < name.size();) {
        size_t length = 1;
        const uint32_t cp = core::decode_utf8_at(name, at, &length);
        if (!is_hfs_ignored(cp)) kept.append(name.substr(at, length));
        at += length;
        if (kept.size() > 4) return false;
    }
    return core::ascii_lower(kept) == ".git";
}

}  // namespace

bool is_git_reserved_name(std::string_view name) {
    const std::string_view ntfs = ntfs_name(name);
    return is_ntfs_form(ntfs, ".git") || is_ntfs_form(ntfs, "git~1") || is_hfs_dotgit(name);
}

bool names_git_folder(std::string_view path) {
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        if (is_git_reserved_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

bool is_repository_layout(const std::function<bool(std::string_view name)>& holds) {
    return holds("HEAD") && ((holds("objects") && holds("refs")) || holds("commondir"));
}

}  // namespace quorvane::toolchain
