#pragma once
#include <span>
#include <string>
#include <string_view>

namespace quorvane::agent {

// Every Anthropic API key begins so.
constexpr std::string_view anthropic_key_prefix = "sk-ant-";
// A held key shorter than this is not looked for: it would blank ordinary words.
constexpr size_t min_redacted_key_bytes = 8;

// `text` with "[REDACTED]" for every Anthropic-style key (the prefix where no letter, digit, "-"
// or "_" stands before it, with the run of those characters after it) and for every occurrence
// of the values in `held_keys` (the provider keys the agent holds, any provider) of at least
// min_redacted_key_bytes. Everything else is copied byte for byte.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> held_keys = {});

}  // namespace quorvane::agent
