#include "agent/provider_table.h"

#include <array>
#include <fmt/format.h>

#include "agent/model_ids.h"
#include "agent/provider_words.h"
#include "build_settings.h"

namespace quorvane::agent {
namespace {

constexpr auto openrouter_headers = openrouter_identity(platform_site_url);

constexpr std::string_view messages_path = "/v1/messages";
constexpr std::string_view chat_path = "/v1/chat/completions";

// In the order of the kinds. "claude" and "gemini" name the HTTP backends; codex has no HTTP
// backend of its own, so its program's name stands for its command-line backend.
constexpr std::array<ProviderInfo, 8> providers = {{
    {.kind = ProviderKind::Anthropic,
     .text = "anthropic",
     .alias = "claude",
     .key = KeySlot::Anthropic,
     .backend = Backend::Http,
     .wire = WireFormat::Anthropic,
     .origin = &ProviderEndpoints::anthropic,
     .endpoint_path = messages_path,
     .classifier = Classifier::Haiku,
     .shell_model = model_id::automatic,
     .aside = ProviderKind::Anthropic},
    // The claude program runs the turn, but its model is chosen over HTTP with the Anthropic key.
    {.kind = ProviderKind::ClaudeCli,
     .text = "claude-cli",
     .key = KeySlot::None,
     .backend = Backend::Program,
     .program = CliProgram::Claude,
     .classifier = Classifier::Haiku,
     .shell_model = model_id::automatic,
     .aside = ProviderKind::Anthropic},
    {.kind = ProviderKind::OpenAi,
     .text = "openai",
     .alias = "gpt",
     .key = KeySlot::OpenAi,
     .backend = Backend::Http,
     .wire = WireFormat::OpenAi,
     .origin = &ProviderEndpoints::openai,
     .endpoint_path = chat_path,
     .classifier = Classifier::OpenAiNano,
     .shell_model = model_id::automatic,
     .aside = ProviderKind::OpenAi},
    {.kind = ProviderKind::Gemini,
     .text = "gemini",
     .alias = "google",
     .key = KeySlot::Gemini,
     .backend = Backend::Http,
     .wire = WireFormat::OpenAi,
     .origin = &ProviderEndpoints::gemini,
     .endpoint_path = "/v1beta/openai/chat/completions",
     .routed_model = model_id::gemini_flash,
     .shell_model = model_id::gemini_flash,
     .aside = ProviderKind::Anthropic},
    {.kind = ProviderKind::GeminiCli,
     .text = "gemini-cli",
     .key = KeySlot::None,
     .backend = Backend::Program,
     .program = CliProgram::Gemini,
     .routed_model = model_id::automatic,
     .shell_model = model_id::automatic,
     .aside = ProviderKind::Anthropic},
    {.kind = ProviderKind::OpenRouter,
     .text = "openrouter",
     .alias = "or",
     .key = KeySlot::OpenRouter,
     .backend = Backend::Http,
     .wire = WireFormat::OpenAi,
     .origin = &ProviderEndpoints::openrouter,
     .endpoint_path = "/api/v1/chat/completions",
     .extra_headers = openrouter_headers,
     .routed_model = model_id::minimax,
     .shell_model = model_id::minimax,
     .aside = ProviderKind::Anthropic},
    {.kind = ProviderKind::CodexCli,
     .text = "codex-cli",
     .alias = "codex",
     .key = KeySlot::None,
     .backend = Backend::Program,
     .program = CliProgram::Codex,
     .routed_model = model_id::automatic,
     .shell_model = model_id::automatic,
     .aside = ProviderKind::Anthropic},
    // A local server the user runs: no key, no model until the user names one.
    {.kind = ProviderKind::Custom,
     .text = "custom",
     .key = KeySlot::None,
     .backend = Backend::Http,
     .wire = WireFormat::OpenAi,
     .origin = nullptr,
     .endpoint_path = chat_path,
     .routed_model = model_id::llama3,
     .aside = ProviderKind::Anthropic},
}};

constexpr bool rows_in_kind_order() {
    for (size_t i = 0; i < providers.size(); ++i)
        if (static_cast<size_t>(providers[i].kind) != i) return false;
    return true;
}
static_assert(rows_in_kind_order(), "one row per provider kind, in the order of the kinds");

// A custom endpoint: an HTTP provider whose origin is the URL it carries.
constexpr bool carries_url(const ProviderInfo& info) { return info.backend == Backend::Http && info.origin == nullptr; }

// The display forms and aliases of the providers that carry no URL.
constexpr auto provider_words = [] {
    std::array<ProviderWord<ProviderKind>, 2 * providers.size()> words{};
    size_t n = 0;
    for (const ProviderInfo& info : providers) {
        if (carries_url(info)) continue;
        words[n++] = {info.text, info.kind};
        if (!info.alias.empty()) words[n++] = {info.alias, info.kind};
    }
    return std::pair{words, n};
}();

}  // namespace

const ProviderInfo& provider_info(ProviderKind kind) {
    const auto index = static_cast<size_t>(kind);
    return index < providers.size() ? providers[index] : providers.front();
}

std::string llm_provider_to_string(const LlmProvider& provider) {
    const ProviderInfo& info = provider_info(provider);
    if (carries_url(info)) return std::string(custom_provider_prefix) + provider.url;
    return std::string(info.text);
}

std::optional<LlmProvider> parse_llm_provider(std::string_view text) {
    const auto& [words, count] = provider_words;
    auto named = parse_provider_text<ProviderKind>(text, std::span(words.data(), count), ProviderSpelling::Typed,
                                                   ProviderKind::Custom);
    if (!named) return std::nullopt;
    return LlmProvider{named->kind, std::move(named->url)};
}

std::string provider_endpoint(const LlmProvider& provider, const ProviderEndpoints& endpoints) {
    const ProviderInfo& info = provider_info(provider);
    if (info.origin == nullptr) return custom_chat_endpoint(provider.url);
    return endpoints.*info.origin + std::string(info.endpoint_path);
}

std::string custom_chat_endpoint(std::string_view base_url) {
    std::string_view base = base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.size() >= 3 && base.ends_with("/v1")) base.remove_suffix(3);
    return fmt::format("{}{}", base, provider_info(ProviderKind::Custom).endpoint_path);
}

}  // namespace quorvane::agent
