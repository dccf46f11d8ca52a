#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "host/host_state.h"
#include "toolchain/compile_project.h"   // CompilerSetup
#include "toolchain/mod_tree.h"          // CompiledMod

// The shell's builds, off the frame thread: a small pool of build threads, and the jobs that run
// on it, each posting what the shell reads of its build.
namespace quorvane::privileged {

// Builds running at once; more wait their turn in the order they came.
constexpr size_t max_build_threads = 4;
// Builds waiting for a thread; a shell that asks for a build every frame is refused past this
// instead of queueing compiles without end.
constexpr size_t max_waiting_builds = 64;

// How a build thread is started; tests pass one that fails.
using BuildSpawn = std::function<Result<core::Thread>(std::string name, std::function<void()> body)>;
// What one build runs: toolchain::compile_mod_tree; tests pass one that throws.
using BuildCompile = std::function<Result<std::vector<toolchain::CompiledMod>>(
    const std::filesystem::path& mod_dir, std::string_view entry, const toolchain::CompilerSetup&)>;

// A build.compile job: the mods folder and active mod as they were when the shell asked, and
// the entry it gave.
struct CompileJob {
    std::filesystem::path mods_dir;
    std::string mod;
    std::string entry;
};
// A build.run job: the same build, whose modules are then hot-loaded.
struct BuildAndLoadJob : CompileJob {};
using BuildJob = std::variant<CompileJob, BuildAndLoadJob>;

// The pool the host state holds. Every accepted job counts in `busy_jobs` from the moment it is
// submitted until its last message and module are queued, and posts one build message, also
// when it throws ("COMPILE FAILED:\n{what}"). Destroying the pool drops the jobs still waiting
// (uncounting them) and stops the running ones: their compilers are killed and every wait of
// theirs ends, so the join takes moments whatever the compiler's time limits.
class BuildPool final : public host::BuildJobOwner {
public:
    // The host state's pool, made on first use with its queues and count. Frame thread.
    static BuildPool& of(host::HostState&);
    ~BuildPool() override;
    BuildPool(const BuildPool&) = delete;
    BuildPool& operator=(const BuildPool&) = delete;

    // The compiler later jobs use; unset, the one beside the executable. Its stop flag is the
    // pool's own.
    void set_compiler(toolchain::CompilerSetup);
    void set_spawn(BuildSpawn);
    void set_compile(BuildCompile);

    // Frame thread: counts the job and queues it, starting a build thread when none is free and
    // fewer than max_build_threads run. When no thread runs and none can start, the job ends at
    // once with "COMPILE FAILED:\ncould not start a build thread: {}" and is uncounted. With
    // max_waiting_builds already waiting, the job is refused: nothing is counted or posted, and
    // the error says why for the shell.
    Result<void> submit(BuildJob);

private:
    struct Shared;
    explicit BuildPool(const host::HostState&);
    static void serve(const std::shared_ptr<Shared>&);
    std::shared_ptr<Shared> m_shared;
    BuildSpawn m_spawn = core::spawn_thread;
    std::vector<core::Thread> m_threads;   // last: joined before the rest goes
};

// The one message a build ends in: "COMPILE FAILED:\n{}" with the error's own message, else
// "Up to date: {}", "Up to date ({} mods): {}", "Compiled: {}" or "Compiled {} mods (deps first):
// {}" with the modules' file stems, dependencies first.
std::string build_message(const Result<std::vector<toolchain::CompiledMod>>&);

// The whole module file at `path`: a regular file of at most toolchain::max_mod_file_bytes,
// opened without waiting, so a FIFO or a device fails at once. The error's message is the reason
// alone, as "No such file or directory (os error 2)".
Result<std::vector<uint8_t>> read_module_file(const std::filesystem::path& path);

}  // namespace quorvane::privileged
