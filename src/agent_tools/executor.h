#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/tool_host.h"
#include "agent_tools/tool_args.h"
#include "toolchain/compile_project.h"

namespace quorvane::agent {
struct AgentState;
}

// The frame every tool of the agent runs in: shell and foreign names refused, tools of an active
// target whose folder is gone refused, and the dispatch by exact name. Runs on the agent's worker, one call at
// a time; every failure is the result text.
namespace quorvane::agent_tools {

// How long the tools may wait; tests shorten them.
struct ToolSettings {
    std::chrono::milliseconds console_wait{30'000};  // a console job in the running game
    std::chrono::milliseconds curl_timeout{30'000};  // one curl request, head and body
    toolchain::CompilerSetup compiler;
};

// What one call works with. `root` is the active target's folder as the target names it.
struct ToolContext {
    agent::AgentState& state;
    const nlohmann::json& args;
    const std::filesystem::path& mods_dir;
    const std::filesystem::path& root;
    const ToolSettings& settings;
};

enum class NeedsTarget { No, Yes };
// Yes: the tool writes the target's files, so every call of it, whatever its answer, ends what
// the visual tests verified.
enum class WritesFiles { No, Yes };

// One name of the dispatch: the tool families each give their rows.
struct ToolRow {
    std::string_view name;
    NeedsTarget needs_target;  // Yes: refused while no mod or service is active
    agent::ToolOutcome (*run)(ToolContext&);
    WritesFiles writes_files = WritesFiles::No;
};

// The answer of a tool that works in the target's folder while no target is active.
constexpr std::string_view no_target_text = "Error: no active mod or service. Use new_mod or set_active_mod.";

// Runs the call `name` (already normalised) with `args`. Shell and foreign names are refused
// before anything; an unknown name gets the unknown-tool text; a tool that works in the target's
// folder is refused while that folder is gone, which it never makes again; then the tool runs. The state is the tool's to read; what the call changed is in the
// outcome, for the turn to apply.
agent::ToolOutcome execute_tool(agent::AgentState& state, std::string_view name, const nlohmann::json& args,
                         const std::filesystem::path& mods_dir, const ToolSettings& settings);

}  // namespace quorvane::agent_tools
