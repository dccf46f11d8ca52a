#pragma once
#include <atomic>
#include <memory>

#include "agent/tool_host.h"
#include "agent_tools/executor.h"

// The agent's tools as the turn reaches them.
namespace quorvane::agent_tools {

// The tool host the worker runs its turns over: normalisation, the executor and the target
// folders. Keeps nothing but its settings; the worker's thread only.
class ToolBox final : public agent::ToolHost {
public:
    // The settings' compiler stop becomes the box's own leaving flag, which leave() sets.
    explicit ToolBox(ToolSettings settings = {});

    agent::ToolCall normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                        const std::optional<std::filesystem::path>& target_dir) const override;
    agent::ToolOutcome execute_tool(agent::AgentState& state, std::string_view name, const nlohmann::json& args,
                                    const std::filesystem::path& mods_dir) override;
    // A compile running or started from now on stops ("Compile stopped: the game is closing").
    void leave() override;

private:
    std::shared_ptr<std::atomic<bool>> m_leaving;  // set once, from the dropping thread
    ToolSettings m_settings;                       // its compiler stop is m_leaving
};

}  // namespace quorvane::agent_tools
