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

// A user's message as the rest of the agent may see it (classifiers, the record, a program's
// prompt, log lines): a line whose first word, after leading white space, is "/setkey" or
// "setkey" becomes "/setkey [REDACTED]", one with "/unlock" or "unlock" "/unlock [REDACTED]"
// (the word ends at a blank or the line's end, not at a tab), and every other line goes
// through redact_secrets with `held_keys`. A CR before a line feed is dropped.
std::string redact_user_text(std::string_view text, std::span<const std::string_view> held_keys = {});

}  // namespace quorvane::agent
