#pragma once
#include <memory>
#include <optional>
#include <string>

#include "host/agent_handle.h"

// Starting the agent behind the handle the host state holds.
namespace quorvane::agent {

// The agent's start settings.
struct AgentConfig {
    std::string active_target = "default";
    std::string anthropic_key;
    std::string openai_key;
    std::string openrouter_key;
    std::string gemini_key;
    std::optional<std::string> model_choice;
    std::string mods_dir;
    std::string provider = "anthropic";
};

// The defaults, with the Anthropic key from ANTHROPIC_API_KEY (empty when unset).
AgentConfig anthropic_key_from_env();

// Builds the handle for `config`. No worker runs behind it yet: commands go nowhere and the
// outputs stay empty, while the pending-load queue works as it will with one.
std::unique_ptr<host::AgentHandle> spawn_agent(const AgentConfig& config);

}  // namespace quorvane::agent
