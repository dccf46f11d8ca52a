#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/chat_request.h"
#include "agent/provider_endpoints.h"
#include "host/llm_provider.h"

// What each of the agent's backends is, one row per provider kind. The turn, the backends, the
// model routing, the aside questions and the shell's provider functions read it here, so a new
// provider is one row, and a wire module when it speaks an API of its own.
namespace quorvane::agent {

using host::LlmProvider;
using host::ProviderKind;

// The coding-agent programs a turn may run instead of an HTTP request; each has its row among
// the program backends.
enum class CliProgram { Claude, Codex, Gemini };
constexpr size_t cli_program_count = 3;

// Which of the agent's keys a provider's requests carry.
enum class KeySlot { None, Anthropic, OpenAi, OpenRouter, Gemini };

// How a turn reaches the provider's model.
enum class Backend { Http, Program };

// Whom automatic routing asks how hard a message is.
enum class Classifier { None, Haiku, OpenAiNano };

struct StaticHeader {
    std::string_view name;
    std::string_view value;
};

// OpenRouter asks its callers to name themselves: the product's site and its name.
constexpr std::array<StaticHeader, 2> openrouter_identity(std::string_view site) {
    return {{{"HTTP-Referer", site}, {"X-Title", "Quorvane"}}};
}

struct ProviderInfo {
    ProviderKind kind;
    std::string_view text;   // the display form; a custom endpoint shows "custom:" and its URL
    std::string_view alias;  // what a user may type besides the display form; empty: nothing
    KeySlot key;             // the key its requests carry, which a turn needs; None: no key at all
    Backend backend;
    // Http only: the API it speaks, the build's origin of its service (null: the URL the
    // provider carries, a custom endpoint), the path after it, and headers after the API's own.
    WireFormat wire;
    std::string ProviderEndpoints::*origin;
    std::string_view endpoint_path;
    std::span<const StaticHeader> extra_headers;
    std::optional<CliProgram> program;  // Program only: what runs the turn
    Classifier classifier;              // asked by automatic routing
    std::string_view routed_model;      // automatic routing's choice when no classifier is asked
    std::string_view shell_model;       // what llm.set_provider picks while nothing is remembered
    ProviderKind aside;                 // whose service answers the aside questions
};

// The row of a kind; every kind has one.
const ProviderInfo& provider_info(ProviderKind kind);
inline const ProviderInfo& provider_info(const LlmProvider& provider) { return provider_info(provider.kind); }

// "anthropic", "claude-cli", …, and "custom:" directly followed by the URL.
std::string llm_provider_to_string(const LlmProvider&);
// What a user typed as a provider: a display form or an alias in any ASCII case, or "custom:"
// (exactly so) and a URL; nothing when it names none.
std::optional<LlmProvider> parse_llm_provider(std::string_view text);

// Where an HTTP provider's requests go: its service's origin and path, or for a custom endpoint
// custom_chat_endpoint of its URL.
std::string provider_endpoint(const LlmProvider& provider, const ProviderEndpoints& endpoints);
// "{base}/v1/chat/completions" for a custom endpoint: final slashes are dropped, then one "/v1".
std::string custom_chat_endpoint(std::string_view base_url);

}  // namespace quorvane::agent
