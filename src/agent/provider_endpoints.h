#pragma once
#include <string>

namespace quorvane::agent {

// The origins (scheme, host and port, no final slash) of the model services the agent calls and
// of the services that generate images and sounds. The build sets them
// (QUORVANE_ANTHROPIC_API_BASE … QUORVANE_ELEVENLABS_API_BASE, the public services by default);
// tests point them at a server of their own on 127.0.0.1.
struct ProviderEndpoints {
    std::string anthropic;
    std::string openai;
    std::string gemini;
    std::string openrouter;
    std::string elevenlabs;

    // The build's settings.
    static ProviderEndpoints built_in();
};

}  // namespace quorvane::agent
