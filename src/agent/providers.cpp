#include "agent/providers.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "agent/model_ids.h"
#include "core/ascii.h"
#include "core/plain_name.h"
#include "core/subprocess.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

struct ModelAlias {
    std::string_view alias;
    std::string_view model;
};
constexpr std::array<ModelAlias, 8> model_aliases = {{
    {"opus", model_id::claude_opus},
    {"big", model_id::claude_opus},
    {"large", model_id::claude_opus},
    {"sonnet", model_id::claude_sonnet},
    {"medium", model_id::claude_sonnet},
    {"haiku", model_id::claude_haiku},
    {"fast", model_id::claude_haiku},
    {"small", model_id::claude_haiku},
}};

constexpr std::string_view service_prefix = "service:";
constexpr std::string_view mod_prefix = "mod:";

// How often a search looks at its stop flag while it waits for the probes.
constexpr std::chrono::milliseconds probe_stop_check{100};

// "name --version" through PATH, with the null device on all three streams: what it prints
// (a heavy program may print a lot) can never block it. Nothing when it cannot be started.
std::optional<core::Subprocess> start_probe(const CliProbe& probe) {
    core::Command command;
    command.program = std::string(probe.name);
    command.args = {std::string(probe.argument)};
    auto started = core::Subprocess::start(command, core::StdinMode::Null, core::OutputMode::Null);
    if (!started) return std::nullopt;
    return std::move(started).value();
}

// Whether the probe exits 0 before `deadline`. One still running then is killed with its group
// (dropping it reaps it); so is whatever it left behind once it exited.
bool answered(core::Subprocess& probe, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop) {
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (stop && stop->load())) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        auto status = probe.wait_and_end_group(stop ? std::min(left, probe_stop_check) : left);
        if (status) return status->success();
    }
    probe.kill();
    return false;
}

std::optional<std::string> in_folders(std::string_view name, std::span<const fs::path> folders) {
    for (const auto& folder : folders) {
        const fs::path candidate = folder / std::string(name);
        std::error_code ec;
        // Any kind of entry counts, as long as the file system can say what it is.
        const fs::file_status status = fs::status(candidate, ec);
        if (!ec && status.type() != fs::file_type::not_found) return candidate.string();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_model_alias(std::string_view text) {
    text = core::trim_unicode(text);
    const std::string lowered = core::ascii_lower(text);
    if (lowered.empty() || lowered == model_id::automatic) return std::nullopt;
    for (const auto& entry : model_aliases)
        if (lowered == entry.alias) return std::string(entry.model);
    return std::string(text);
}

std::vector<std::optional<std::string>> detect_clis(std::span<const CliProbe> probes,
                                                    std::span<const fs::path> folders, std::chrono::milliseconds limit,
                                                    const std::atomic<bool>* stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // All started before any is waited for: each may take its time to start up.
    std::vector<std::optional<core::Subprocess>> started;
    for (const CliProbe& probe : probes) started.push_back(start_probe(probe));
    std::vector<std::optional<std::string>> found;
    for (size_t i = 0; i < probes.size(); ++i) {
        if (started[i] && answered(*started[i], deadline, stop)) found.emplace_back(std::string(probes[i].name));
        else found.push_back(in_folders(probes[i].name, folders));
        started[i].reset();
    }
    return found;
}

std::optional<std::string> detect_cli(CliProbe probe, std::span<const fs::path> folders,
                                      std::chrono::milliseconds limit) {
    const CliProbe probes[] = {probe};
    return std::move(detect_clis(probes, folders, limit).front());
}

ActiveTarget parse_active_target(std::string_view text) {
    if (text.starts_with(service_prefix)) return {TargetKind::Service, std::string(text.substr(service_prefix.size()))};
    if (text.starts_with(mod_prefix)) return {TargetKind::Mod, std::string(text.substr(mod_prefix.size()))};
    return {TargetKind::Mod, std::string(text)};
}

std::string active_target_to_string(const ActiveTarget& target) {
    return std::string(target.kind == TargetKind::Service ? service_prefix : mod_prefix) + target.name;
}

bool is_plain_target_name(std::string_view name) { return core::is_plain_name(name); }

}  // namespace quorvane::agent
