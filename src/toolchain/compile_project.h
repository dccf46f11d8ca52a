#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "toolchain/asc_daemon.h"   // CompileOutput, compile_time_limit_s
#include "toolchain/build_args.h"   // CompileKind

// The build driver: one mod or service entry to one module through the external compiler.
namespace quorvane::toolchain {

// The result text of a build the cache skipped (the dash is U+2014).
inline constexpr std::string_view up_to_date_message = "Up to date — no changes since last compile.";

struct CompileResult {
    std::filesystem::path output;  // the module the compiler was told to write
    std::string message;           // the compiler's stdout, or up_to_date_message
    std::string warnings;          // the compiler's stderr; empty on a cache hit
};

// The text of a build that was stopped before it finished.
inline constexpr std::string_view compile_stopped_message = "Compile stopped: the game is closing";

// Where the compiler is and how long it may run. Tests point `tool_folder` at fakes.
struct CompilerSetup {
    std::optional<std::filesystem::path> tool_folder;   // holds asc, asc-daemon; unset: the executable's folder
    // The whole compile's: the build's own reading before the compiler starts (the build cache's
    // hashing), the daemon's run and a child's after a daemon that failed, together.
    std::chrono::milliseconds time_limit = compile_time_limit_s;
    // How long the daemon may take to answer before the build goes to a child, which then has
    // what is left of time_limit; unset: all of time_limit.
    std::optional<std::chrono::milliseconds> daemon_time_limit;
    // The library mods the built mod's "// @deps:" line names: the compiler may read their
    // files as well as the project's own (and its own library), and nothing else.
    std::vector<std::filesystem::path> library_folders;
    // Set when the program leaves: every wait of a build (another build of the folder, the
    // build cache's hashing, the daemon, the compiler child, which is killed with its group)
    // ends within core::stop_check_interval_ms, and the build fails with
    // compile_stopped_message. Unset: only the time limits end a build early.
    std::shared_ptr<const std::atomic<bool>> stop;
};

// Builds `entry` (relative to `folder`) of a mod or a service. Writes env.ts (and tsconfig.json
// when missing), builds the argument list from the project's build script or the default,
// skips the compiler when the build cache matches, else compiles through the daemon with a
// child process as the fallback. Blocking; builds of one folder run one at a time, different
// folders side by side. The error is one text for the user ("Compile failed:\n…" and the like).
Result<CompileResult> compile_project(CompileKind, const std::filesystem::path& folder, std::string_view entry,
                                      const CompilerSetup& = {});

// Runs `asc` once as a child in `cwd` with the confined environment, killed with its process
// group after `time_limit` (an error of kind TimedOut) or once `stop` reads true. It reads only
// inside `read_folders` (`cwd` when empty) and its own library. "Failed to invoke '<asc>': …"
// when it cannot start.
Result<CompileOutput> run_asc_subprocess(const std::filesystem::path& asc, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd, std::chrono::milliseconds time_limit,
                                         const std::vector<std::filesystem::path>& read_folders = {},
                                         const std::atomic<bool>* stop = nullptr);

}  // namespace quorvane::toolchain
