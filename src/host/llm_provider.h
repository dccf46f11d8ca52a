#pragma once
#include <string>

// Which backend the agent talks to, as the shell chose it. The host keeps the shell's choice and
// hands it to aside questions; what each backend is and how it is reached is the agent's
// provider table.
namespace quorvane::host {

// The backends, in the order their tags count.
enum class ProviderKind { Anthropic, ClaudeCli, OpenAi, Gemini, GeminiCli, OpenRouter, CodexCli, Custom };

struct LlmProvider {
    ProviderKind kind = ProviderKind::Anthropic;
    std::string url;  // Custom only: the endpoint's base URL as the user gave it, trimmed
    bool operator==(const LlmProvider&) const = default;
};

}  // namespace quorvane::host
