#pragma once
#include "agent/tool_host.h"
#include "agent_tools/executor.h"

// The agent's tools as the turn reaches them.
namespace quorvane::agent_tools {

// The tool host the worker runs its turns over: normalisation, the executor and the target
// folders. Keeps nothing but its settings; the worker's thread only.
class ToolBox final : public agent::ToolHost {
public:
    explicit ToolBox(ToolSettings settings = {}) : m_settings(std::move(settings)) {}

    agent::ToolCall normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                        const std::optional<std::filesystem::path>& target_dir) const override;
    std::string execute_tool(agent::AgentState& state, std::string_view name, const nlohmann::json& args,
                             const std::filesystem::path& mods_dir) override;

private:
    ToolSettings m_settings;
};

}  // namespace quorvane::agent_tools
