#include "privileged/build_jobs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/log.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "privileged/calling.h"
#include "toolchain/mod_fs.h"   // max_mod_file_bytes

namespace quorvane::privileged {

namespace fs = std::filesystem;

struct BuildPool::Shared {
    std::shared_ptr<std::atomic<int32_t>> busy;
    std::shared_ptr<host::JobMessageQueue> messages;
    std::shared_ptr<host::PendingLoadQueue> run_queue;

    // Set once, when the pool goes: the running builds see it through their CompilerSetup.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<BuildJob> jobs;            // guarded by mutex
    toolchain::CompilerSetup compiler;    // guarded by mutex
    BuildCompile compile;                 // guarded by mutex
    size_t idle = 0;                      // build threads waiting for a job; guarded by mutex
    bool stopping = false;                // guarded by mutex
};

namespace {

// An idle build thread looks for a job or the end this often even when nobody wakes it.
constexpr auto idle_wake_interval = std::chrono::milliseconds(250);
constexpr const char* build_thread_name = "quorvane-build";

std::string reason_of(const core::ReadFileFailure& why) {
    using Cause = core::ReadFileFailure::Cause;
    switch (why.cause) {
    case Cause::NotRegular: return why.err != 0 ? os_error_text(why.err) : "not a regular file";
    case Cause::TooLarge:
        return fmt::format("file is {} bytes; the limit is {}", why.size, toolchain::max_mod_file_bytes);
    case Cause::Open:
    case Cause::Read:
    case Cause::NotUtf8: break;
    }
    return why.err != 0 ? os_error_text(why.err) : "read failed";
}

Result<std::vector<toolchain::CompiledMod>> compile_tree(const fs::path& mod_dir, std::string_view entry,
                                                        const toolchain::CompilerSetup& compiler) {
    return toolchain::compile_mod_tree(mod_dir, entry, compiler);
}

// Builds the job's mod and posts the build message; `posted` is set once it is in the queue.
Result<std::vector<toolchain::CompiledMod>> run_compile_job(const CompileJob& job, const BuildCompile& compile,
                                                            const toolchain::CompilerSetup& compiler,
                                                            host::JobMessageQueue& messages, bool& posted) {
    auto built = compile(job.mods_dir / job.mod, job.entry, compiler);
    messages.post(build_message(built));
    posted = true;
    return built;
}

// The build of run_compile_job, then every module it made queued for hot-loading.
void run_build_and_load_job(const BuildAndLoadJob& job, const BuildCompile& compile,
                            const toolchain::CompilerSetup& compiler, host::JobMessageQueue& messages,
                            host::PendingLoadQueue& run_queue, bool& posted) {
    auto built = run_compile_job(job, compile, compiler, messages, posted);
    // A game that is closing loads nothing more, and reading the modules would only delay it.
    if (!built || compiler.stop->load()) return;
    // Every file is read before any module is queued: the frame takes the queue's lock each
    // frame and must never wait on the disk, and a build's modules enter together, dependencies
    // first, so a library is in place before the mods that import it.
    std::vector<host::PendingModLoad> loads;
    for (const toolchain::CompiledMod& mod : *built) {
        auto bytes = read_module_file(mod.output);
        if (!bytes) {
            messages.post(fmt::format("LOAD FAILED: couldn't read {}: {}", core::sanitize_utf8(mod.output.native()),
                                      bytes.error().message()));
            continue;
        }
        loads.push_back({mod.name, std::move(bytes).value(), mod.deps});
    }
    run_queue.push_all(std::move(loads));
}

void run_job(const BuildJob& job, const BuildCompile& compile, const toolchain::CompilerSetup& compiler,
             host::JobMessageQueue& messages, host::PendingLoadQueue& run_queue, bool& posted) {
    if (const auto* build = std::get_if<BuildAndLoadJob>(&job))
        run_build_and_load_job(*build, compile, compiler, messages, run_queue, posted);
    else
        (void)run_compile_job(std::get<CompileJob>(job), compile, compiler, messages, posted);
}

const CompileJob& build_of(const BuildJob& job) {
    return std::visit([](const CompileJob& build) -> const CompileJob& { return build; }, job);
}

// A job that throws still ends in the one message the shell waits for: its build's failure, or,
// once the build message is out, the failed load.
void post_thrown(const BuildJob& job, std::string_view what, bool posted, host::JobMessageQueue& messages) {
    log::error(log_target, "build of mod '{}' ({}) failed: {}", build_of(job).mod, build_of(job).entry, what);
    messages.post(fmt::format("{}{}", posted ? "LOAD FAILED: " : "COMPILE FAILED:\n", what));
}

}  // namespace

// A build thread: one job after another, until the pool stops.
void BuildPool::serve(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        BuildJob job;
        toolchain::CompilerSetup compiler;
        BuildCompile compile;
        {
            std::unique_lock lock(shared->mutex);
            ++shared->idle;
            while (shared->jobs.empty() && !shared->stopping) shared->wake.wait_for(lock, idle_wake_interval);
            --shared->idle;
            if (shared->stopping) return;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            compiler = shared->compiler;
            compile = shared->compile ? shared->compile : BuildCompile(compile_tree);
        }
        compiler.stop = shared->stop;
        bool posted = false;
        try {
            run_job(job, compile, compiler, *shared->messages, *shared->run_queue, posted);
        } catch (const std::exception& e) {
            post_thrown(job, e.what(), posted, *shared->messages);
        } catch (...) {
            post_thrown(job, "unknown exception", posted, *shared->messages);
        }
        // Last: once the count reads 0, every finished job's messages and modules are queued.
        shared->busy->fetch_sub(1);
    }
}

BuildPool::BuildPool(const host::HostState& host) : m_shared(std::make_shared<Shared>()) {
    m_shared->busy = host.busy_jobs;
    m_shared->messages = host.job_messages;
    m_shared->run_queue = host.run_queue;
}

BuildPool& BuildPool::of(host::HostState& host) {
    // Only this module ever puts an owner there, and only a BuildPool.
    if (!host.build_jobs) host.build_jobs.reset(new BuildPool(host));
    return static_cast<BuildPool&>(*host.build_jobs);
}

BuildPool::~BuildPool() {
    size_t dropped = 0;
    m_shared->stop->store(true);
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        dropped = m_shared->jobs.size();
        m_shared->jobs.clear();
    }
    m_shared->wake.notify_all();
    m_shared->busy->fetch_sub(static_cast<int32_t>(dropped));
    if (dropped > 0) log::info(log_target, "{} waiting builds dropped", dropped);
    // Each running build sees the stop within moments: its compiler is killed, its waits end.
    m_threads.clear();
}

void BuildPool::set_compiler(toolchain::CompilerSetup compiler) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->compiler = std::move(compiler);
}

void BuildPool::set_spawn(BuildSpawn spawn) { m_spawn = std::move(spawn); }

void BuildPool::set_compile(BuildCompile compile) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->compile = std::move(compile);
}

Result<void> BuildPool::submit(BuildJob job) {
    bool wants_thread = false;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->jobs.size() >= max_waiting_builds)
            return Error::msg("{} builds are already waiting; try again once one has finished", max_waiting_builds);
        // Counted before this returns, so the shell's next busy count already sees the job, and
        // before a build thread can take it, so the count never dips below the jobs that run.
        m_shared->busy->fetch_add(1);
        m_shared->jobs.push_back(std::move(job));
        wants_thread = m_shared->idle < m_shared->jobs.size() && m_threads.size() < max_build_threads;
    }
    m_shared->wake.notify_one();
    if (!wants_thread) return ok();

    auto shared = m_shared;
    auto thread = m_spawn(build_thread_name, [shared] { serve(shared); });
    if (thread) {
        m_threads.push_back(std::move(thread).value());
        return ok();
    }
    log::warn(log_target, "could not start a build thread: {}", thread.error());
    // A running thread takes the job in its turn; with none, nothing ever would.
    if (!m_threads.empty()) return ok();
    std::deque<BuildJob> orphaned;
    {
        std::lock_guard lock(m_shared->mutex);
        orphaned.swap(m_shared->jobs);
    }
    for (size_t i = 0; i < orphaned.size(); ++i) {
        m_shared->messages->post(
            fmt::format("COMPILE FAILED:\ncould not start a build thread: {}", thread.error().message()));
        m_shared->busy->fetch_sub(1);
    }
    return ok();
}

std::string build_message(const Result<std::vector<toolchain::CompiledMod>>& built) {
    if (!built) return "COMPILE FAILED:\n" + built.error().message();
    std::vector<std::string> names;
    for (const toolchain::CompiledMod& mod : *built) names.push_back(mod.name);
    const bool up_to_date =
        std::all_of(built->begin(), built->end(), [](const toolchain::CompiledMod& mod) { return mod.up_to_date; });
    const std::string list = fmt::format("{}", fmt::join(names, ", "));
    if (up_to_date) return names.size() == 1 ? "Up to date: " + list : fmt::format("Up to date ({} mods): {}", names.size(), list);
    return names.size() == 1 ? "Compiled: " + list : fmt::format("Compiled {} mods (deps first): {}", names.size(), list);
}

Result<std::vector<uint8_t>> read_module_file(const fs::path& path) {
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file(path, toolchain::max_mod_file_bytes, &why);
    if (!bytes) return Error(bytes.error().kind(), reason_of(why));
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace quorvane::privileged
