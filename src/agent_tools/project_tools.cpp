/*
 * Implements the agent tools that list, create and switch mods and services, and that build, run,
 * stop and inspect services. Each tool takes its arguments from the ToolContext and answers with
 * plain text, errors included; a tool that changes the active target also puts it in the outcome.
 * Services live in two places: folders on disk, which the scaffold, list, switch and build tools
 * use, and the service host in the agent state, which the run, stop, log and status tools drive. A
 * new service therefore goes through new_service, build_service and run_service in that order,
 * since running reads the module that building leaves in build/.
 */
#include "agent_tools/project_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "agent/agent_state.h"
#include "agent/target_paths.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/list_subdirs.h"
#include "core/log.h"
#include "core/plain_name.h"
#include "core/utf8.h"
#include "host/env_ts.h"
#include "host/mod_scaffold.h"
#include "host/mods_folder.h"
#include "services/service_options.h"
#include "toolchain/mod_fs.h"
#include "toolchain/mod_repo.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {

// The import "../env" resolves from assembly/main.ts to the env.ts that new_service writes one
// folder up, so the two files must keep that layout.
constexpr std::string_view service_handler_ts_text =
    "import { setStatus, writeBody } from \"../env\";\n"
    "\n"
    "export function handle_request(): i32 {\n"
    "setStatus(200);\n"
    "writeBody(\"hello from a quorservice\\n\");\n"
    "return 0;\n"
    "}\n";
// Any edit to the handler text must update this byte count as well. The check needs the constexpr
// copy above, because a view that is merely const cannot be used in a constant expression.
static_assert(service_handler_ts_text.size() == 157);
const std::string_view service_handler_ts = service_handler_ts_text;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view log_target = "runtime::llm";
// Build output and the service's own data stay out of its git status and commits.
constexpr std::string_view gitignore_text = "build/\ndata/\n";
// Longer names would be refused by the service host only when the service first runs.
constexpr size_t max_service_name_bytes = 64;
constexpr uint64_t default_log_lines = 50;
constexpr uint64_t max_log_lines = 1000;

// Scaffold files are best effort: a partial scaffold still lets the agent go on and repair it.
void write_ignoring_errors(const fs::path& file, std::string_view text) {
    (void)core::save_atomic(file, core::text_bytes(text));
}

// A name of nothing but spaces becomes empty here, so the callers' empty() tests catch it together
// with a missing one.
std::string name_arg(const ToolContext& call) { return std::string(core::trim_unicode(text_arg_or_empty(call.args, "name"))); }

// One plain folder name; anything else would name a folder other than the service's own.
bool is_plain_folder_name(std::string_view name) { return core::is_plain_name(name, {.refuse_drive = true}); }

// The error_code overload turns a failed lookup into false instead of an exception. Links are
// followed, so a link to a folder counts as one.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The service's folder when the name is a plain name of an existing folder.
std::optional<fs::path> service_folder(const fs::path& mods_dir, std::string_view name) {
    // This has to come before the join: operator/ drops the left side when the right side is an
    // absolute path, and ".." would climb out of the services folder.
    if (!is_plain_folder_name(name)) return std::nullopt;
    fs::path folder = agent::services_dir(mods_dir) / name;
    if (!is_folder(folder)) return std::nullopt;
    return folder;
}

// The answer of a tool that made `target` the active one.
agent::ToolOutcome switched(agent::ActiveTarget target, std::string text) {
    // The tools here leave call.state.active_target alone and hand the new target back in the
    // outcome, so an error answer, which carries none, asks for no switch.
    agent::ToolOutcome outcome(std::move(text));
    outcome.active_target = std::move(target);
    return outcome;
}

// With names "a" and "b" and "b" active the result is "  a\n* b": join puts breaks between the
// lines only, so there is none at the end.
std::string format_mod_list(std::span<const std::string> names, std::string_view active) {
    std::vector<std::string> lines;
    for (const std::string& name : names) lines.push_back(fmt::format("{} {}", name == active ? '*' : ' ', name));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

agent::ToolOutcome list_mods(ToolContext& call) {
    const std::vector<std::string> names = core::list_subdirs_sorted(call.mods_dir);
    if (names.empty()) return fmt::format("(no mods yet; active: {})", call.state.active_target.name);
    return format_mod_list(names, call.state.active_target.name);
}

agent::ToolOutcome new_mod(ToolContext& call) {
    const std::string name = name_arg(call);
    if (name.empty()) return "Error: new_mod requires 'name'";
    // The generated files and .active are best effort, and the tool says nothing of them.
    if (auto made = host::create_mod(call.mods_dir, name); !made) return fmt::format("Error: {}", made.error().message());
    (void)host::write_active_mod(call.mods_dir, name);
    return switched({agent::TargetKind::Mod, name}, fmt::format("Created mod '{}' and switched to it.", name));
}

// The name must equal a listed folder name exactly, so a path such as "a/b" finds no match and
// needs no check of its own.
agent::ToolOutcome set_active_mod(ToolContext& call) {
    const std::string name = name_arg(call);
    if (name.empty()) return "Error: set_active_mod requires 'name'";
    const std::vector<std::string> names = core::list_subdirs_sorted(call.mods_dir);
    if (std::find(names.begin(), names.end(), name) == names.end())
        return fmt::format("Error: mod '{}' does not exist. Use new_mod to create it.", name);
    (void)host::write_active_mod(call.mods_dir, name);
    return switched({agent::TargetKind::Mod, name}, fmt::format("Active mod: {}", name));
}

// All name checks run before the disk is touched. Once the two folders exist the tool reports
// success even if a scaffold file or the git repository could not be made.
agent::ToolOutcome new_service(ToolContext& call) {
    const std::string name = name_arg(call);
    if (name.empty()) return "Error: new_service requires 'name'";
    if (host::has_invalid_name_char(name)) return "Error: service name must be [a-zA-Z0-9_-]+";
    if (name.size() > max_service_name_bytes)
        return fmt::format("Error: service name must be at most {} bytes", max_service_name_bytes);
    const fs::path root = agent::services_dir(call.mods_dir);
    const fs::path folder = root / name;
    std::error_code ec;
    (void)fs::symlink_status(folder, ec);
    // A missing entry sets ec, so a clear ec means the name is taken. symlink_status does not
    // follow links, so even a dangling link counts as taken. Other lookup errors also pass here,
    // and create_directories then gets to report them.
    if (!ec) return fmt::format("Error: service '{}' already exists", name);
    // Makes the services folder and the service's own folder on the way when they are missing. On
    // success the call clears ec, which still holds the lookup error from above.
    fs::create_directories(folder / "assembly", ec);
    if (ec) return fmt::format("Error creating service dir: {}", ec.message());
    fs::create_directories(folder / "data", ec);
    if (ec) return fmt::format("Error creating data dir: {}", ec.message());
    write_ignoring_errors(folder / "env.ts", host::services_env_ts());
    write_ignoring_errors(folder / "tsconfig.json", host::tsconfig_json());
    write_ignoring_errors(folder / "package.json", service_package_json(name));
    write_ignoring_errors(folder / ".gitignore", gitignore_text);
    write_ignoring_errors(folder / "assembly" / "main.ts", service_handler_ts);
    // The storage is rooted at the services folder and the repository is found in it by the
    // service's name. Storage is declared first, so it is destroyed after the repository that uses
    // it.
    toolchain::ModFs storage(root);
    toolchain::ModRepo repo(storage, name);
    // A failed init is only logged, and the service stays usable. The git tools call
    // init_if_missing again on each use, so the repository can still be made later.
    if (auto made = repo.init_if_missing(); !made) {
        log::warn(log_target, "new_service: git init failed for '{}': {}", name, made.error().message());
        if (const std::string causes = made.error().causes(); !causes.empty())
            log::debug(log_target, "new_service: git init failed for '{}': caused by: {}", name, causes);
    }
    return switched({agent::TargetKind::Service, name},
                    fmt::format("Created service '{}' at {} and switched to it. Edit assembly/main.ts, then "
                                "build_service + run_service.",
                                name, folder.string()));
}

// One line per name, "* name" for the active service and "  name" for the others, each with
// its state when the host runs it or saw it crash.
std::string format_service_list(std::span<const std::string> names, std::optional<std::string_view> active,
                                const services::ServiceHost& host) {
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        std::string state;
        // A service the host does not know, or knows in another state than running or crashed,
        // gets no suffix. A running one reads, for example, "* api (running, port 8080)".
        if (auto status = host.status(name)) {
            if (auto* running = std::get_if<services::ServiceRunning>(&*status))
                state = fmt::format(" (running, port {})", running->port);
            else if (auto* crashed = std::get_if<services::ServiceCrashed>(&*status))
                state = fmt::format(" (crashed: {})", crashed->message);
        }
        // An empty optional equals no string, so no line gets the star while a mod is the active
        // target.
        lines.push_back(fmt::format("{} {}{}", active == name ? '*' : ' ', name, state));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::vector<std::string> sorted_service_names(const services::ServiceHost& host) {
    std::vector<std::string> names = host.names();
    std::sort(names.begin(), names.end());
    return names;
}

// One line per name, "name: state", "unknown" for a name the host no longer knows.
std::string format_service_statuses(std::span<const std::string> names, const services::ServiceHost& host) {
    // Taken once, so all uptimes in one answer are measured to the same instant. The steady clock
    // keeps them right when the wall clock is changed, and the cast to seconds drops the fraction:
    // 59.9 s shows as 59.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        std::string state = "unknown";
        if (auto status = host.status(name)) {
            if (auto* running = std::get_if<services::ServiceRunning>(&*status))
                state = fmt::format("running (port {}, uptime {}s)", running->port,
                                    std::chrono::duration_cast<std::chrono::seconds>(now - running->since).count());
            else if (auto* crashed = std::get_if<services::ServiceCrashed>(&*status))
                state = "crashed: " + crashed->message;
            else
                state = "stopped";
        }
        lines.push_back(fmt::format("{}: {}", name, state));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

agent::ToolOutcome list_services(ToolContext& call) {
    const fs::path root = agent::services_dir(call.mods_dir);
    std::vector<std::string> names;
    // A services folder that cannot be opened lists as none.
    for (const std::string& raw : core::list_entry_names(root).value_or(std::vector<std::string>{})) {
        std::error_code ec;
        // The disk is asked with the raw name, because sanitizing may change bytes and the result
        // might no longer name the entry.
        if (!fs::is_directory(root / raw, ec)) continue;  // a link to a folder counts
        std::string name = core::sanitize_utf8(raw);
        if (name.starts_with('.')) continue;
        names.push_back(std::move(name));
    }
    if (names.empty()) return "(no services yet \u2014 use new_service to scaffold one)";
    std::sort(names.begin(), names.end());
    const agent::ActiveTarget& target = call.state.active_target;
    std::optional<std::string_view> active;
    // Set only for a service target, so an active mod that shares a service's name does not star
    // that service.
    if (target.kind == agent::TargetKind::Service) active = target.name;
    return format_service_list(names, active, call.state.service_host);
}

agent::ToolOutcome set_active_service(ToolContext& call) {
    const std::string name = name_arg(call);
    if (name.empty()) return "Error: set_active_service requires 'name'";
    // Looks at the disk and not at the host, so a service can be made active before it was ever
    // built or run.
    if (!service_folder(call.mods_dir, name)) return fmt::format("Error: no service named '{}'", name);
    return switched({agent::TargetKind::Service, name}, fmt::format("Active service: {}", name));
}

agent::ToolOutcome build_service(ToolContext& call) {
    std::string name = name_arg(call);
    const agent::ActiveTarget& target = call.state.active_target;
    // The active target stands in for a missing name only when it is a service; with a mod active
    // the call ends in the error below.
    if (name.empty() && target.kind == agent::TargetKind::Service) name = target.name;
    if (name.empty()) return "Error: build_service requires 'name' or an active service";
    const auto folder = service_folder(call.mods_dir, name);
    if (!folder) return fmt::format("Error: service '{}' does not exist. Use new_service to create it.", name);
    // The fallback is the file new_service scaffolds, for a folder where no entry file is found.
    const std::string entry = toolchain::find_entry_file(*folder).value_or("assembly/main.ts");
    auto built = build_service_wasm(*folder, entry, call.settings.compiler);
    return built ? built.value() : built.error().message();
}

agent::ToolOutcome run_service(ToolContext& call) {
    const std::string name = name_arg(call);
    if (name.empty()) return "Error: run_service requires 'name'";
    std::optional<uint16_t> port;
    // Keeps the low 16 bits of the number, so 65616 becomes 80. Without the argument port stays
    // empty, which also selects the hot reload further down.
    if (auto given = count_arg(call.args, "port")) port = static_cast<uint16_t>(*given & 0xffff);

    const fs::path module = agent::services_dir(call.mods_dir) / name / "build" / (name + ".wasm");
    std::error_code ec;
    (void)fs::status(module, ec);
    // A name that is not a plain folder name gets the same answer as an unbuilt module, and
    // nothing is read for it.
    if (ec || !is_plain_folder_name(name)) return fmt::format("Error: {} not found. Run build_service first.", module.string());
    toolchain::ModFs storage(agent::services_dir(call.mods_dir));
    // The read can fail outright or succeed with no content; both end here, before the host is
    // touched, so a service already running keeps its current module.
    auto read = storage.read(name + "/build/" + name + ".wasm");
    if (!read || !read.value())
        return fmt::format("Error reading {}: {}", module.string(),
                           read ? std::string("not a readable file") : read.error().message());
    // Refers into `read`, which must therefore stay alive until the host calls below are done.
    const std::vector<uint8_t>& bytes = *read.value();

    services::ServiceHost& host = call.state.service_host;
    // A service the host already knows is reloaded in place when no port was asked for. A port is
    // passed in with the options at registration, so asking for one means stopping, unregistering
    // and registering anew. The result of stop is ignored, as the service may have stopped or
    // crashed already.
    if (host.status(name)) {
        if (!port) {
            auto reloaded = host.hot_reload(name, bytes);
            if (!reloaded) return "Error reloading: " + reloaded.error().message();
            return fmt::format("Service '{}' hot-reloaded", name);
        }
        (void)host.stop(name);
        host.unregister(name);
    }
    services::ServiceOptions options;
    if (port) options.port = *port;
    if (auto registered = host.register_service(name, bytes, options); !registered)
        return "Error registering service: " + registered.error().message();
    auto started = host.start(name);
    if (!started) return "Error starting service: " + started.error().message();
    // Reports the port that start returned, which also covers a call that named none.
    return fmt::format("Service '{}' running on port {}", name, started.value());
}

agent::ToolOutcome stop_service(ToolContext& call) {
    const std::string name = name_arg(call);
    if (name.empty()) return "Error: stop_service requires 'name'";
    if (auto stopped = call.state.service_host.stop(name); !stopped) return "Error: " + stopped.error().message();
    return fmt::format("Service '{}' stopped", name);
}

agent::ToolOutcome service_logs(ToolContext& call) {
    const std::string name = name_arg(call);
    if (name.empty()) return "Error: service_logs requires 'name'";
    // The cap applies after the default: no "tail" gives 50 lines, and 5000 gives 1000. After the
    // cap the cast to size_t cannot lose anything.
    const uint64_t count = std::min(count_arg(call.args, "tail").value_or(default_log_lines), max_log_lines);
    const std::vector<std::string> lines = call.state.service_host.logs(name, static_cast<size_t>(count));
    if (lines.empty()) return fmt::format("(no logs for service '{}')", name);
    return fmt::format("{}", fmt::join(lines, "\n"));
}

agent::ToolOutcome service_status(ToolContext& call) {
    // Asks the host and not the disk, so a service that was scaffolded but never run appears in
    // list_services and not here.
    const std::vector<std::string> names = sorted_service_names(call.state.service_host);
    if (names.empty()) return "(no services registered with the host)";
    return format_service_statuses(names, call.state.service_host);
}

// No row requires an active target: these tools are the way to get one, and build_service does its
// own check when it falls back to it.
constexpr ToolRow rows[] = {
    {"list_mods", NeedsTarget::No, list_mods},
    {"new_mod", NeedsTarget::No, new_mod},
    {"set_active_mod", NeedsTarget::No, set_active_mod},
    {"new_service", NeedsTarget::No, new_service},
    {"list_services", NeedsTarget::No, list_services},
    {"set_active_service", NeedsTarget::No, set_active_service},
    {"build_service", NeedsTarget::No, build_service},
    {"run_service", NeedsTarget::No, run_service},
    {"stop_service", NeedsTarget::No, stop_service},
    {"service_logs", NeedsTarget::No, service_logs},
    {"service_status", NeedsTarget::No, service_status},
};

}  // namespace

std::string service_package_json(std::string_view name) {
    // The double braces around "build" matter: a list of pairs becomes a JSON object, while a
    // single pair of strings would become an array. For "api" the script writes build/api.wasm,
    // the path run_service reads. The name must be valid UTF-8, or dump throws.
    const json package = {
        {"name", name},
        {"scripts", {{"build", fmt::format("asc assembly/main.ts --outFile build/{}.wasm --runtime stub --noAssert", name)}}},
    };
    return package.dump(2);
}

Result<std::string> build_service_wasm(const fs::path& folder, std::string_view entry,
                                       const toolchain::CompilerSetup& compiler) {
    auto compiled = toolchain::compile_project(toolchain::CompileKind::Service, folder, entry, compiler);
    if (!compiled) return std::move(compiled).error();
    const toolchain::CompileResult& result = compiled.value();
    // Compares path text only, without the disk. For folder /s/api, output /s/api/build/api.wasm
    // gives build/api.wasm, while /tmp/x.wasm gives ../../tmp/x.wasm, whose leading ".." makes the
    // message show the full path. The result is empty when no relative path exists, and that is
    // tested first because begin() of an empty path must not be dereferenced.
    const fs::path relative = result.output.lexically_relative(folder);
    const bool inside = !relative.empty() && *relative.begin() != "..";
    std::string text = fmt::format("Compiled successfully: {}\n{}", (inside ? relative : result.output).string(),
                                   core::trim_unicode(result.message));
    // Warnings of nothing but whitespace count as none, so the heading never stands over an empty
    // block.
    const std::string_view warnings = core::trim_unicode(result.warnings);
    if (!warnings.empty()) text += fmt::format("\nWarnings:\n{}", warnings);
    return text;
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const ToolRow> project_tool_rows() { return rows; }

}  // namespace quorvane::agent_tools
