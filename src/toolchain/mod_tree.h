#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "toolchain/compile_project.h"   // CompilerSetup

// Dependency-ordered mod builds: a mod names the library mods it imports on a "// @deps:" line
// of its entry source; they are sibling folders in the mods folder and are built first.
namespace quorvane::toolchain {

struct CompiledMod {
    std::filesystem::path output;   // the built module
    bool up_to_date = false;        // this mod's own build was skipped by the cache
};

// The names on the first "// @deps:" line of `source`: separated by white space, a trailing
// comma dropped; none without such a line.
std::vector<std::string> parse_deps_line(std::string_view source);

// The ".ts" files a user may have meant as the entry: those in `folder` except env.ts, and
// "assembly/<name>" for those in its assembly folder, sorted.
std::vector<std::string> list_assembly_sources(const std::filesystem::path& folder);

// Builds the mod in `folder` after its dependencies, each once, two or more independent ones on
// threads of their own; returns what was built, dependencies first and the mod last. The error
// is one text for the user ("circular dependency detected involving: a", a build's error).
Result<std::vector<CompiledMod>> compile_mod_tree(const std::filesystem::path& folder, std::string_view entry,
                                                  const CompilerSetup& = {});

}  // namespace quorvane::toolchain
