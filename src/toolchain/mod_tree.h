#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/agent_handle.h"   // PendingModLoad
#include "toolchain/compile_project.h"   // CompilerSetup

// Dependency-ordered mod builds: a mod names the library mods it imports on a "// @deps:" line
// of its entry source; they are sibling folders in the mods folder and are built first.
namespace quorvane::toolchain {

struct CompiledMod {
    std::filesystem::path output;   // the built module
    bool up_to_date = false;        // this mod's own build was skipped by the cache
    std::string name;               // what it loads as and is called in texts (module_load_name)
    std::vector<std::string> deps;  // the libraries its entry's "// @deps:" line names
};

// The names on the first "// @deps:" line of `source`: separated by white space, a trailing
// comma dropped; none without such a line.
std::vector<std::string> parse_deps_line(std::string_view source);

// The ".ts" files a user may have meant as the entry: those in `folder` except env.ts, and
// "assembly/<name>" for those in its assembly folder, sorted.
std::vector<std::string> list_assembly_sources(const std::filesystem::path& folder);

// The libraries the "// @deps:" line of the entry source in `mod_folder` names; none when no
// entry is found there.
std::optional<std::vector<std::string>> declared_deps(const std::filesystem::path& mod_folder);

// A module file of the mods folder on its way to the game: named by host::module_load_name,
// with its mod's declared libraries when it lies in that mod's folder.
host::PendingModLoad module_load(const std::filesystem::path& mods_root, const std::filesystem::path& module,
                                 std::vector<uint8_t> bytes);

// Builds the mod in `folder` after its dependencies, each once, two or more independent ones on
// threads of their own; returns what was built, dependencies first and the mod last. The error
// is one text for the user ("circular dependency detected involving: a", a build's error).
Result<std::vector<CompiledMod>> compile_mod_tree(const std::filesystem::path& folder, std::string_view entry,
                                                  const CompilerSetup& = {});

}  // namespace quorvane::toolchain
