#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

// What makes a folder of the mods folder a mod the compiler can build: the name a new mod may
// take, its folder, and the two generated files (env.ts, always rewritten, and tsconfig.json,
// written when nothing stands there). The console's /newmod (sys.new_mod), the agent's new_mod
// tool and the start-up's active mod all make their mods here.
namespace quorvane::host {

inline constexpr std::string_view mod_name_rule_text = "Error: mod name must be [a-zA-Z0-9_-]+";
// The reply to a mod that would be the games' storage folder.
inline constexpr std::string_view storage_refusal_text =
    "Error: 'storage' holds the games' saved data and cannot be a mod";

// Whether `name` holds a character a new mod's or service's name may not: anything but ASCII
// letters, digits, '_' and '-', so the name is one folder name on every platform and a safe
// module name. The empty name breaks nothing here.
bool has_invalid_name_char(std::string_view name);
// A name a new mod may take: not empty, and no character breaks the rule.
bool is_valid_mod_name(std::string_view name);

// Makes `name` a mod of `mods_root`: its folder (with missing parents) and its generated files;
// an existing mod keeps everything but env.ts. Refused, with the words of the reply after
// "Error: " as the message: a name that breaks the rule, the games' storage folder, a link where
// the folder would be, and a folder that cannot be made (the system's text). The generated files
// are best effort: the value holds the writes that failed, for the caller to log or not.
Result<std::vector<Error>> create_mod(const std::filesystem::path& mods_root, std::string_view name);

// Writes the generated files into the existing `folder`, through the folder itself (a link in its
// place, or one swapped in meanwhile, is never written through); the writes that failed.
std::vector<Error> write_mod_files(const std::filesystem::path& folder);

}  // namespace quorvane::host
