#include "privileged/build_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "privileged/build_jobs.h"
#include "toolchain/mod_tree.h"
#include "toolchain/mod_test.h"
#include "toolchain/project_paths.h"
#include "toolchain/test_report.h"
#include "wasm/store.h"

namespace quorvane::privileged {

namespace {

namespace fs = std::filesystem;

// The build of `entry` in the mods folder and the active mod as they are now: a later switch
// does not reach the job.
CompileJob compile_job(const host::HostState& host, const std::string& entry) {
    return {fs::path(host.mods_root), host.active_mod_name, entry};
}

int64_t start_build(PrivilegedCall& call, BuildJob job) {
    const host::HostState& host = call.host;
    const std::string entry = std::visit([](const CompileJob& build) { return build.entry; }, job);
    auto submitted = BuildPool::of(call.host).submit(std::move(job));
    if (!submitted) return call.text("Error: " + submitted.error().message());
    return call.text(fmt::format("Compiling {} ({})...", host.active_mod_name, entry));
}

struct ModModule {
    fs::path file;
    std::vector<uint8_t> bytes;
};

// The module the shell names, inside the active mod; the error is the shell's reply.
Result<ModModule> read_mod_module(const host::HostState& host, const std::string& path) {
    auto resolved = toolchain::resolve_mod_path(fs::path(host.mods_root) / host.active_mod_name, path);
    if (!resolved) return Error("Error: " + resolved.error().message());
    auto bytes = read_module_file(*resolved);
    if (!bytes) return Error(fmt::format("Error reading {}: {}", path, bytes.error().message()));
    return ModModule{std::move(resolved).value(), std::move(bytes).value()};
}

}  // namespace

int64_t build_compile(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string entry = read_guest_string(memory, ptr, len);
    if (entry.ends_with(".wasm"))
        return write_result_text(
            memory, fmt::format("Error: /compile expects a .ts source file, got {}. Did you mean /load {}?", entry, entry));
    return start_build(call, compile_job(call.host, entry));
}

int64_t build_run(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string entry = read_guest_string(memory, ptr, len);
    if (entry.empty()) return write_result_text(memory, "Error: empty entry file");
    return start_build(call, BuildAndLoadJob{compile_job(call.host, entry)});
}

int64_t build_load(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string path = read_guest_string(memory, ptr, len);
    // A module of up to 256 MiB on a slow disk is no runaway shell.
    wasm::CallLimitPause pause(call.caller.store());
    auto module = read_mod_module(call.host, path);
    if (!module) return write_result_text(memory, module.error().message());
    // One slot: a module still waiting there gives way to the newer one. Whatever the file is
    // called, a module of the active mod's folder loads as that mod.
    call.host.pending_mod_load = toolchain::module_load(call.host.mods_root, module->file, std::move(module->bytes));
    return write_result_text(memory, fmt::format("Mod queued for loading: {}", path));
}

int64_t build_test(PrivilegedCall& call, int32_t path_ptr, int32_t path_len, int32_t frames, int32_t keys_ptr,
                   int32_t keys_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string path = read_guest_string(memory, path_ptr, path_len);
    const std::string keys = read_guest_string(memory, keys_ptr, keys_len);
    // Up to 600 frames of the mod run inside this call; the runner has its own time limit, and
    // the shell's would otherwise stop the shell instead of the mod.
    wasm::CallLimitPause pause(call.caller.store());
    auto module = read_mod_module(call.host, path);
    if (!module) return write_result_text(memory, module.error().message());
    // A negative count is a large unsigned one, which the runner caps.
    auto ran = toolchain::run_mod_test(std::span<const uint8_t>(module->bytes), static_cast<uint32_t>(frames), keys);
    if (!ran) return write_result_text(memory, "Error: " + ran.error().message());
    return write_result_text(memory, toolchain::format_test_report(*ran));
}

int64_t sys_poll_msg(PrivilegedCall& call) {
    // Without a memory to write it to, the message stays for a caller that can read it.
    auto memory = call.memory();
    if (!memory) return 0;
    return write_result_text(memory, call.host.job_messages->take().value_or(""));
}

int32_t sys_busy_count(PrivilegedCall& call) {
    // A /run's modules still waiting for their hot-load count as work: its outcome, a failed load
    // included, is a message still to come. The jobs first: a job queues its modules before it
    // stops counting, so a count of 0 read first means they are in the queue already.
    const int32_t jobs = call.host.busy_jobs->load();
    const int64_t waiting = static_cast<int64_t>(call.host.run_queue->size());
    return static_cast<int32_t>(std::min<int64_t>(int64_t{jobs} + waiting, INT32_MAX));
}

}  // namespace quorvane::privileged
