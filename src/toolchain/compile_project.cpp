#include "toolchain/compile_project.h"

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "host/env_ts.h"
#include "platform/executable_path.h"
#include "toolchain/asc_cache.h"
#include "toolchain/project_paths.h"

namespace quorvane::toolchain {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime::compiler";
// What the compiler's report of the files it read may weigh.
constexpr std::uintmax_t max_inputs_report_bytes = 64u << 20;

// One lock per project folder, so two builds never write one output and `.asc-cache` together.
class FolderLocks {
public:
    std::shared_ptr<std::timed_mutex> lock_for(const std::string& folder) {
        std::lock_guard guard(m_mutex);
        auto& entry = m_locks[folder];
        if (!entry) entry = std::make_shared<std::timed_mutex>();
        return entry;
    }

private:
    std::mutex m_mutex;  // guards m_locks
    std::map<std::string, std::shared_ptr<std::timed_mutex>> m_locks;  // grows by one per folder built
};

FolderLocks& folder_locks() {
    static FolderLocks locks;
    return locks;
}

std::string text_of(const fs::path& path) { return core::sanitize_utf8(path.string()); }

bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Replaces the file rather than writing through it: an env.ts that is a link into another folder
// keeps its target untouched.
Result<void> write_text_file(const fs::path& file, std::string_view text) {
    return core::save_atomic(file, core::text_bytes(text));
}

Result<fs::path> locate_asc(const CompilerSetup& setup) {
    std::optional<fs::path> folder = setup.tool_folder;
    if (!folder) {
        if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) folder = exe->parent_path();
    }
    std::string searched = "<unknown>";
    if (folder) {
        const fs::path asc = *folder / "asc";
        if (exists_quietly(asc)) return asc;
        searched = folder->string();
    }
    return Error::msg(
        "AssemblyScript compiler not found: Bundled AssemblyScript compiler (asc) not found next to quorvane "
        "binary. Searched: {}. Rebuild with `make`.",
        searched);
}

std::string trim(std::string_view text) { return std::string(core::trim_unicode(text)); }

std::vector<CompilerInput> read_inputs_report(const fs::path& file) {
    std::vector<CompilerInput> inputs;
    const auto text = core::read_regular_file(file, max_inputs_report_bytes);
    if (!text.ok()) return inputs;
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) return inputs;
    for (const auto& entry : doc) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        CompilerInput input{entry["path"].get<std::string>(), std::nullopt};
        if (entry.contains("sha256") && entry["sha256"].is_string()) input.sha256 = entry["sha256"].get<std::string>();
        inputs.push_back(std::move(input));
    }
    return inputs;
}

// A folder of our own (0700) for the child's report of the files it read, so nobody else can
// plant the report or a link in its place. Removed with the report when it goes.
class ReportFolder {
public:
    ReportFolder() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "quorvane-asc-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
    }
    ~ReportFolder() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;
    // Empty when no folder could be made: the compile then reports no inputs.
    fs::path report() const { return m_path.empty() ? fs::path() : m_path / "inputs.json"; }

private:
    fs::path m_path;
};

struct BuildPlan {
    std::vector<std::string> args;
    fs::path cwd;
    fs::path output;
    std::optional<fs::path> package_json;
};

Result<BuildPlan> plan_build(CompileKind kind, const fs::path& folder, const fs::path& entry_path) {
    const fs::path entry_dir = entry_path.has_parent_path() ? entry_path.parent_path() : folder;
    // Only the project's own package.json counts: one in the mods folder above a mod would let
    // its script write into the mod's neighbours.
    const fs::path project = core::canonicalize_lenient(folder).value_or(folder);
    std::optional<fs::path> package_folder;
    for (const fs::path& candidate : {entry_dir, entry_dir.parent_path()}) {
        if (!candidate.empty() && core::lies_within(candidate, project) && exists_quietly(candidate / "package.json")) {
            package_folder = candidate;
            break;
        }
    }
    BuildPlan plan;
    if (!package_folder) {
        std::string stem = entry_path.stem().string();
        plan.output = entry_dir / (stem.empty() ? std::string("mod.wasm") : stem + ".wasm");
        // Beside the entry, which may lie anywhere in the folder: in .git too.
        const std::string inside = plan.output.lexically_relative(project).generic_string();
        if (auto allowed = resolve_mod_write_path(project, inside); !allowed)
            return Error::msg("Cannot build {}: {}", text_of(entry_path), allowed.error().message());
        plan.args = default_compile_args(kind, text_of(entry_path), text_of(plan.output));
        plan.cwd = folder;
        return plan;
    }
    plan.args = parse_build_script(*package_folder);
    if (plan.args.empty())
        return Error::msg(
            "Cannot parse build script in {}/package.json. The \"build\" script must start with \"asc \" (e.g. "
            "\"asc assembly/main.ts --outFile build/mod.wasm\").",
            package_folder->string());
    if (auto checked = check_build_script(plan.args, *package_folder); !checked.ok())
        return Error::msg("Cannot use build script in {}/package.json: {}", package_folder->string(),
                          checked.error().message());
    plan.output = *package_folder / *find_out_file_arg(plan.args);
    force_opt_flags(plan.args);
    plan.cwd = *package_folder;
    plan.package_json = *package_folder / "package.json";
    return plan;
}

bool stopped(const CompilerSetup& setup) { return setup.stop && setup.stop->load(); }

Error stopped_error() { return Error(std::string(compile_stopped_message)); }

// The folders the compiler may read: the project's folder, not the working one (a build script
// in a subfolder still imports env.ts from the project's top), and the library mods'. Real
// paths: the compiler would resolve a relative one from the working folder it moves to.
std::vector<fs::path> readable_folders(const fs::path& folder, const CompilerSetup& setup) {
    std::vector<fs::path> read_folders{folder};
    read_folders.insert(read_folders.end(), setup.library_folders.begin(), setup.library_folders.end());
    for (fs::path& readable : read_folders) readable = core::canonicalize_lenient(readable).value_or(readable);
    return read_folders;
}

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
}

// The compiler runs before `deadline`, the compile's one limit, whatever runs it: the daemon gets
// what is left (no more than its own limit), and a child after a daemon that failed gets what
// the daemon left. Once nothing is left the compile ends there, without a child.
Result<CompileOutput> run_compiler(const fs::path& asc, const BuildPlan& plan, const std::vector<fs::path>& read_folders,
                                   const CompilerSetup& setup, std::chrono::steady_clock::time_point deadline) {
    const Error timed_out(ErrorKind::TimedOut, "the compile's time is up");
    std::chrono::milliseconds left = time_left(deadline);
    if (left.count() == 0) return timed_out;
    auto daemon = run_asc_daemon(asc, plan.args, plan.cwd, std::min(setup.daemon_time_limit.value_or(left), left),
                                 read_folders, setup.stop.get());
    if (daemon.ok() && *daemon) return std::move(**daemon);
    // A stopped build ends here; only a daemon that failed on its own leaves the compile to a child.
    if (stopped(setup)) return stopped_error();
    left = time_left(deadline);
    if (left.count() == 0) {
        if (!daemon.ok()) log::warn(log_target, "daemon compile failed: {}", daemon.error().message());
        return timed_out;
    }
    if (!daemon.ok())
        log::warn(log_target, "daemon compile failed, falling back to subprocess: {}", daemon.error().message());
    return run_asc_subprocess(asc, plan.args, plan.cwd, left, read_folders, setup.stop.get());
}

// Waits for the folder's lock as long as two builds may hold it, the one holding it and one more
// waiting ahead, each within its compile limit. An error when that passes or the build is
// stopped first.
Result<void> lock_folder(std::unique_lock<std::timed_mutex>& lock, const fs::path& folder, const CompilerSetup& setup) {
    const auto deadline = std::chrono::steady_clock::now() + setup.time_limit * 2;
    for (;;) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        if (lock.try_lock_for(setup.stop ? std::min(left, core::stop_check_interval_ms) : left)) return ok();
        if (stopped(setup)) return stopped_error();
        if (std::chrono::steady_clock::now() >= deadline)
            return Error::msg("another build of {} is still running", folder.string());
    }
}

}  // namespace

Result<CompileOutput> run_asc_subprocess(const fs::path& asc, const std::vector<std::string>& args,
                                         const fs::path& cwd, std::chrono::milliseconds time_limit,
                                         const std::vector<fs::path>& read_folders,
                                         const std::atomic<bool>* stop) {
    core::Command command{.program = asc.string(), .args = args, .cwd = cwd};
    confine_compiler_environment(command);
    nlohmann::json read = nlohmann::json::array();
    for (const fs::path& folder : read_folders) read.push_back(core::sanitize_utf8(folder.string()));
    command.set_env("QUORVANE_ASC_READ", read.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const ReportFolder folder;
    const fs::path report = folder.report();
    if (!report.empty()) command.set_env("QUORVANE_ASC_INPUTS", report.string());
    auto run = core::Subprocess::run(command, {.time_limit = time_limit, .stop = stop});
    CompileOutput output;
    if (run.ok()) {
        output.ok = run->status.success();
        output.out = core::sanitize_utf8(run->out);
        output.err = core::sanitize_utf8(run->err);
        if (!report.empty()) output.inputs = read_inputs_report(report);
    }
    if (!run.ok()) {
        if (run.error().kind() == ErrorKind::TimedOut || (stop && stop->load())) return std::move(run).error();
        return Error::msg("Failed to invoke '{}': {}", asc.string(), run.error().message());
    }
    return output;
}

Result<CompileResult> compile_project(CompileKind kind, const fs::path& folder, std::string_view entry,
                                      const CompilerSetup& setup) {
    auto resolved = resolve_mod_path(folder, entry);
    if (!resolved.ok()) return Error::msg("Invalid path '{}': {}", entry, resolved.error().message());
    const fs::path entry_path = std::move(resolved).value();
    std::error_code gone;
    if (!fs::is_directory(folder, gone))
        return Error::msg("the folder {} is gone (deleted or renamed while in use); nothing was built", text_of(folder));
    if (!exists_quietly(entry_path))
        return Error::msg("Source file not found: {} (resolved to {})", entry, entry_path.string());

    if (stopped(setup)) return stopped_error();
    const std::string lock_key = core::canonicalize_lenient(folder).value_or(folder).string();
    auto folder_lock = folder_locks().lock_for(lock_key);
    std::unique_lock lock(*folder_lock, std::defer_lock);
    TRY(lock_folder(lock, folder, setup));
    // From here on the build is its own: what it reads before the compiler runs counts toward
    // the compile limit, and the leaving stop ends it as it ends the compiler.
    const auto started = std::chrono::steady_clock::now();
    HashBudget budget{.deadline = started + setup.time_limit, .stop = setup.stop.get()};

    // The plan first: a build script that is refused writes nothing, the declarations included.
    const BuildPlan plan = TRY(plan_build(kind, folder, entry_path));
    const std::string_view env_text = kind == CompileKind::Mod ? host::mods_env_ts() : host::services_env_ts();
    TRY(write_text_file(folder / "env.ts", env_text));
    std::error_code ec;
    if (!fs::exists(folder / "tsconfig.json", ec) || ec) TRY(write_text_file(folder / "tsconfig.json", host::tsconfig_json()));

    const fs::path asc = TRY(locate_asc(setup));
    log::info(log_target, "using bundled asc: {}", asc.string());

    const std::vector<fs::path> read_folders = readable_folders(folder, setup);
    // Taken before the compile: an edit made while the compiler runs leaves the cache stale.
    const auto state = hash_build_state(
        folder, {.args = plan.args, .package_json = plan.package_json, .compiler = asc, .read_folders = read_folders},
        budget);
    if (state && check_asc_cache(folder, plan.output, *state, budget))
        return CompileResult{plan.output, std::string(up_to_date_message), ""};
    if (stopped(setup)) return stopped_error();
    if (budget.past_deadline())
        return Error::msg("Compile failed:\nreading the project's files for the build cache did not finish within {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(setup.time_limit).count());

    auto ran = run_compiler(asc, plan, read_folders, setup, budget.deadline);
    if (!ran.ok()) {
        if (stopped(setup)) return stopped_error();
        if (ran.error().kind() == ErrorKind::TimedOut)
            return Error::msg("Compile failed:\nthe compiler did not finish within {} s and was stopped",
                              std::chrono::duration_cast<std::chrono::seconds>(setup.time_limit).count());
        return std::move(ran).error();
    }
    CompileOutput output = std::move(ran).value();
    if (!output.ok) {
        const std::string out = trim(output.out);
        return Error::msg("Compile failed:\n{}{}", trim(output.err), out.empty() ? "" : "\n" + out);
    }
    if (state) write_asc_cache(folder, *state, output.inputs);
    return CompileResult{plan.output, std::move(output.out), std::move(output.err)};
}

}  // namespace quorvane::toolchain
