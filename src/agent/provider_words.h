#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/utf8.h"

// Reading a provider from the text the shell passes: one rule for every family of providers
// (the agent's backends, the image and sound services, the key files), each family with its own
// words.
namespace quorvane::agent {

// What the text of a custom endpoint begins with, exactly so; its base URL follows.
constexpr std::string_view custom_provider_prefix = "custom:";

template <typename Kind>
struct ProviderWord {
    std::string_view word;  // lower case
    Kind kind;
};

template <typename Kind>
struct NamedProvider {
    Kind kind;
    std::string url;  // a custom endpoint's only
};

enum class ProviderSpelling {
    Typed,  // trimmed of white space; the words in any ASCII letter case, and a custom endpoint
    Exact,  // the words byte for byte, and nothing else
};

// The provider `text` names among `words`; nothing when it names none. Typed with `custom`: a
// text beginning "custom:" (in lower case) names that kind with the rest, trimmed again, as its
// URL; an empty URL names nothing.
template <typename Kind>
std::optional<NamedProvider<Kind>> parse_provider_text(std::string_view text, std::span<const ProviderWord<Kind>> words,
                                                        ProviderSpelling spelling,
                                                        std::optional<Kind> custom = std::nullopt) {
    std::string word;
    if (spelling == ProviderSpelling::Exact) {
        word = std::string(text);
    } else {
        text = core::trim_unicode(text);
        if (custom && text.starts_with(custom_provider_prefix)) {
            const std::string_view url = core::trim_unicode(text.substr(custom_provider_prefix.size()));
            if (url.empty()) return std::nullopt;
            return NamedProvider<Kind>{*custom, std::string(url)};
        }
        word = core::ascii_lower(text);
    }
    if (word.empty()) return std::nullopt;
    for (const auto& entry : words)
        if (word == entry.word) return NamedProvider<Kind>{entry.kind, {}};
    return std::nullopt;
}

}  // namespace quorvane::agent
