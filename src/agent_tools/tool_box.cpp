/*
 * Passes tool calls on to the free functions of the same names, adding the box's settings when one
 * is executed.
 */
#include "agent_tools/tool_box.h"

#include "agent_tools/normalize.h"

namespace quorvane::agent_tools {

ToolBox::ToolBox(ToolSettings settings)
    : m_leaving(std::make_shared<std::atomic<bool>>(false)), m_settings(std::move(settings)) {
    // Replaces whatever stop flag the given settings carried; both pointers share one atomic, so a
    // later leave() shows through the settings.
    m_settings.compiler.stop = m_leaving;
}

void ToolBox::leave() { m_leaving->store(true); }

agent::ToolCall ToolBox::normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                             const std::optional<std::filesystem::path>& target_dir) const {
    // Without the namespace the name would find this member itself.
    return agent_tools::normalize_tool_call(name, input, target_dir);
}

agent::ToolOutcome ToolBox::execute_tool(agent::AgentState& state, std::string_view name, const nlohmann::json& args,
                                         const std::filesystem::path& mods_dir) {
    return agent_tools::execute_tool(state, name, args, mods_dir, m_settings);
}

}  // namespace quorvane::agent_tools
