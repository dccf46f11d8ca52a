#include "agent/spawn_agent.h"

#include <cstdlib>

namespace quorvane::agent {

AgentConfig anthropic_key_from_env() {
    AgentConfig config;
    if (const char* key = std::getenv("ANTHROPIC_API_KEY")) config.anthropic_key = key;
    return config;
}

std::unique_ptr<host::AgentHandle> spawn_agent(const AgentConfig& config) {
    auto handle = std::make_unique<host::AgentHandle>();
    handle->has_key->store(!config.anthropic_key.empty());
    handle->aside_key->set(config.anthropic_key);
    handle->provider_text->set(config.provider);
    handle->aside_provider->set(config.provider);
    handle->model_choice->set(config.model_choice.value_or("auto"));
    return handle;
}

}  // namespace quorvane::agent
