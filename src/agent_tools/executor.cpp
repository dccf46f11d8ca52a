#include "agent_tools/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "agent/agent_state.h"
#include "agent/target_paths.h"
#include "agent/tool_catalog.h"
#include "agent_tools/asset_list.h"
#include "agent_tools/build_tools.h"
#include "agent_tools/curl_tool.h"
#include "agent_tools/file_tools.h"
#include "agent_tools/image_transform.h"
#include "agent_tools/project_tools.h"
#include "agent_tools/repo_tools.h"
#include "agent_tools/search_tools.h"
#include "agent_tools/todo_tools.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string shell_refusal() {
    return "Error: shell/Bash access is NOT available in this environment. You are inside Quorvane, not a terminal. "
           "Use the game tools instead.\nAvailable tools: " +
           agent::tool_name_list(agent::ToolNames::GameTools);
}

std::string foreign_refusal(std::string_view name) {
    return fmt::format("Error: '{}' is not available here. Available tools: {}", name,
                       agent::tool_name_list(agent::ToolNames::GameTools));
}

constexpr std::array<std::string_view, 2> shell_names = {"bash", "shell"};
// Tools of other coding agents that have no counterpart here.
constexpr std::array<std::string_view, 9> foreign_names = {"LSP",       "Agent",      "Search",
                                                           "WebFetch",  "WebSearch",  "TodoWrite",
                                                           "TaskCreate", "TaskUpdate", "NotebookEdit"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Every family's rows; a family that lands adds its own here.
const std::vector<ToolRow>& dispatch_rows() {
    static const std::vector<ToolRow> rows = [] {
        std::vector<ToolRow> all;
        for (auto family : {file_tool_rows(), search_tool_rows(), curl_tool_rows(), image_transform_rows(),
                            asset_list_rows(), todo_tool_rows(), repo_tool_rows(), project_tool_rows(),
                            build_tool_rows()})
            all.insert(all.end(), family.begin(), family.end());
        return all;
    }();
    return rows;
}

const ToolRow* find_row(std::string_view name) {
    for (const ToolRow& row : dispatch_rows())
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

agent::ToolOutcome execute_tool(agent::AgentState& state, std::string_view name, const json& args,
                                const fs::path& mods_dir, const ToolSettings& settings) {
    if (is_one_of(name, shell_names)) return shell_refusal();
    if (is_one_of(name, foreign_names)) return foreign_refusal(name);

    const ToolRow* row = find_row(name);
    agent::ToolOutcome outcome = [&]() -> agent::ToolOutcome {
        // With no target, the folder would be the mods folder itself: nothing may work there.
        if (state.active_target.name.empty() && row && row->needs_target == NeedsTarget::Yes)
            return std::string(no_target_text);
        const fs::path root = agent::active_target_dir(state.active_target, mods_dir);
        if (!row) return agent::unknown_tool_text(name);
        // The target's folder is made by new_mod and new_service only. One that is gone was
        // deleted or renamed while active: made again, it would come back empty (or holding the
        // one file a write put there) beside the name it was renamed to.
        std::error_code ec;
        if (row->needs_target == NeedsTarget::Yes && !fs::is_directory(root, ec))
            return fmt::format("Error: the folder of the active {} '{}' is gone (deleted or renamed while in use); "
                               "nothing was changed. Use {} to choose another.",
                               state.active_target.kind == agent::TargetKind::Service ? "service" : "mod",
                               state.active_target.name,
                               state.active_target.kind == agent::TargetKind::Service ? "set_active_service"
                                                                                     : "set_active_mod");
        ToolContext context{state, args, mods_dir, root, settings};
        return row->run(context);
    }();
    if (row && row->writes_files == WritesFiles::Yes) outcome.wrote_files = true;
    return outcome;
}

}  // namespace quorvane::agent_tools
