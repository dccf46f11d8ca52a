#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// How an archive reader treats ".." in an entry's name.
enum class ParentSteps {
    Refused,      // any ".." refuses the name
    WithinTop,    // a ".." may step back down what the name went up, never above the top
};

struct ArchiveNameRule {
    ParentSteps parent_steps = ParentSteps::Refused;
    bool refuse_colon = false;   // any ":" refuses the name (else only a drive prefix "C:" does)
};

// Where an archive entry's name leads below the folder it unpacks into, as its components: both
// "/" and "\" separate, "" and "." are dropped and a ".." the rule allows is applied. None for a
// name that begins with a separator or a drive, steps above the top, breaks the rule, or names
// nothing.
std::optional<std::vector<std::string>> archive_name_parts(std::string_view name, const ArchiveNameRule& rule);

}  // namespace quorvane::core
