#pragma once
#include <optional>
#include <string>
#include <string_view>

// What a repository's `.git/config` says about how its history is stored. We read and write
// one layout only (format version 0 or 1, objects named by SHA-1, refs as files); in any other
// the objects we would write are not the ones git looks for, and the ids we would read mean
// something else.
namespace quorvane::toolchain {

struct RepositoryFormat {
    std::string version = "0";          // core.repositoryformatversion, as written
    std::string object_format = "sha1"; // extensions.objectformat, lower-cased
    std::string ref_storage = "files";  // extensions.refstorage, lower-cased
};

// The three settings from the text of a git config file; what is missing keeps its default.
// Section and key names count in any letter case, later lines win, and values are read as git
// reads them (quotes, escapes, comments after '#' or ';', a '\' continuing the line).
RepositoryFormat parse_repository_format(std::string_view config);

// None for a layout we read and write, else why not, in words a user can act on.
std::optional<std::string> format_refusal(const RepositoryFormat& format);

}  // namespace quorvane::toolchain
