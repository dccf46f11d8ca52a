#include "agent/providers.h"

#include <array>
#include <system_error>
#include <utility>

#include "core/ascii.h"
#include "core/subprocess.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

struct ProviderName {
    ProviderKind kind;
    std::string_view text;
};
constexpr std::array<ProviderName, 7> provider_names = {{
    {ProviderKind::Anthropic, "anthropic"},
    {ProviderKind::ClaudeCli, "claude-cli"},
    {ProviderKind::OpenAi, "openai"},
    {ProviderKind::Gemini, "gemini"},
    {ProviderKind::GeminiCli, "gemini-cli"},
    {ProviderKind::OpenRouter, "openrouter"},
    {ProviderKind::CodexCli, "codex-cli"},
}};

// What users may type besides the display forms. The programs' own names stand for the HTTP
// backends, except codex, which has no HTTP backend of its own.
constexpr std::array<ProviderName, 5> provider_aliases = {{
    {ProviderKind::Anthropic, "claude"},
    {ProviderKind::OpenAi, "gpt"},
    {ProviderKind::Gemini, "google"},
    {ProviderKind::OpenRouter, "or"},
    {ProviderKind::CodexCli, "codex"},
}};

constexpr std::string_view custom_prefix = "custom:";

struct ModelAlias {
    std::string_view alias;
    std::string_view model;
};
constexpr std::array<ModelAlias, 8> model_aliases = {{
    {"opus", "claude-opus-4-6"},
    {"big", "claude-opus-4-6"},
    {"large", "claude-opus-4-6"},
    {"sonnet", "claude-sonnet-4-6"},
    {"medium", "claude-sonnet-4-6"},
    {"haiku", "claude-haiku-4-5-20251001"},
    {"fast", "claude-haiku-4-5-20251001"},
    {"small", "claude-haiku-4-5-20251001"},
}};

constexpr std::string_view service_prefix = "service:";
constexpr std::string_view mod_prefix = "mod:";

// "--version" prints a line or two; more than this is not an answer worth keeping.
constexpr size_t max_version_output_bytes = 64 * 1024;

bool answers_version(std::string_view name, std::chrono::milliseconds limit) {
    core::Command command;
    command.program = std::string(name);
    command.args = {"--version"};
    core::RunOptions options;
    options.time_limit = limit;
    options.max_output_bytes = max_version_output_bytes;
    auto ran = core::Subprocess::run(command, options);
    return ran.ok() && ran->status.success();
}

}  // namespace

std::string llm_provider_to_string(const LlmProvider& provider) {
    if (provider.kind == ProviderKind::Custom) return std::string(custom_prefix) + provider.url;
    for (const auto& entry : provider_names)
        if (entry.kind == provider.kind) return std::string(entry.text);
    return {};
}

std::optional<LlmProvider> parse_llm_provider(std::string_view text) {
    text = core::trim_unicode(text);
    if (text.empty()) return std::nullopt;
    if (text.starts_with(custom_prefix)) {
        std::string_view url = core::trim_unicode(text.substr(custom_prefix.size()));
        if (url.empty()) return std::nullopt;
        return LlmProvider{ProviderKind::Custom, std::string(url)};
    }
    const std::string lowered = core::ascii_lower(text);
    for (const auto& table : {std::span<const ProviderName>(provider_names), std::span<const ProviderName>(provider_aliases)})
        for (const auto& entry : table)
            if (lowered == entry.text) return LlmProvider{entry.kind, {}};
    return std::nullopt;
}

std::optional<std::string> resolve_model_alias(std::string_view text) {
    text = core::trim_unicode(text);
    const std::string lowered = core::ascii_lower(text);
    if (lowered.empty() || lowered == "auto") return std::nullopt;
    for (const auto& entry : model_aliases)
        if (lowered == entry.alias) return std::string(entry.model);
    return std::string(text);
}

std::optional<std::string> detect_cli(std::string_view name, std::span<const fs::path> folders,
                                      std::chrono::milliseconds limit) {
    if (answers_version(name, limit)) return std::string(name);
    for (const auto& folder : folders) {
        const fs::path candidate = folder / std::string(name);
        std::error_code ec;
        // Any kind of entry counts, as long as the file system can say what it is.
        const fs::file_status status = fs::status(candidate, ec);
        if (!ec && status.type() != fs::file_type::not_found) return candidate.string();
    }
    return std::nullopt;
}

ActiveTarget parse_active_target(std::string_view text) {
    if (text.starts_with(service_prefix)) return {TargetKind::Service, std::string(text.substr(service_prefix.size()))};
    if (text.starts_with(mod_prefix)) return {TargetKind::Mod, std::string(text.substr(mod_prefix.size()))};
    return {TargetKind::Mod, std::string(text)};
}

std::string active_target_to_string(const ActiveTarget& target) {
    return std::string(target.kind == TargetKind::Service ? service_prefix : mod_prefix) + target.name;
}

bool is_plain_target_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quorvane::agent
