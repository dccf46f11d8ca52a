#include "agent/agent_state.h"

#include <utility>

namespace quorvane::agent {

AgentState::AgentState(AgentConfig config, const std::filesystem::path& services_dir, host::AgentCells cells)
    : AgentConfig(std::move(config)), service_host(services_dir), cells(std::move(cells)) {}

std::array<std::string_view, 4> AgentState::held_keys() const {
    return {anthropic_key, openai_key, openrouter_key, gemini_key};
}

}  // namespace quorvane::agent
