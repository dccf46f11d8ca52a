#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

// The compiler's argument lists: the default one and the checks a project's own build script
// must pass before it reaches the compiler.
namespace quorvane::toolchain {

// Mods share one linear memory and are linked at 16 MiB; a service has a store of its own.
enum class CompileKind { Mod, Service };

// Where mods' static data starts in the shared memory, in bytes (16 MiB, not 16,000,000).
constexpr unsigned mod_memory_base_bytes = 16u << 20;

// entry --outFile output, the memory arguments for a mod, then the runtime and optimisation.
std::vector<std::string> default_compile_args(CompileKind, const std::string& entry, const std::string& output);

// The output a list names: the value after the first "--outFile" or "-o", or of "--outFile=".
std::optional<std::string> find_out_file_arg(const std::vector<std::string>& args);

// Replaces the script's optimisation flags with "--optimizeLevel 1 --shrinkLevel 0" at the end,
// so a mod builds the same whatever level its author asked for. A level given as a separate
// argument ("--optimizeLevel 3") goes with its flag.
void force_opt_flags(std::vector<std::string>& args);

// A `package.json` may come from an imported archive, so its build script is confined: only
// optimisation, runtime, memory, feature and output flags, ".ts" sources, every path inside
// `package_folder`, outputs that keep out of git's files (resolve_mod_write_path), and an output
// named. The error is the reason alone, as "'--transform' is
// not allowed"; the caller names the file.
Result<void> check_build_script(const std::vector<std::string>& args, const std::filesystem::path& package_folder);

}  // namespace quorvane::toolchain
