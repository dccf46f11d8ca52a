#include "agent/redaction.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/lines.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

constexpr std::string_view redacted = "[REDACTED]";

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string redact_prefixed_keys(std::string_view text) {
    std::string out;
    size_t copied = 0;
    size_t at = text.find(anthropic_key_prefix);
    while (at != std::string_view::npos) {
        if (at > 0 && is_key_char(text[at - 1])) {
            at = text.find(anthropic_key_prefix, at + 1);
            continue;
        }
        out.append(text.substr(copied, at - copied));
        out.append(redacted);
        size_t end = at + anthropic_key_prefix.size();
        while (end < text.size() && is_key_char(text[end])) ++end;
        copied = end;
        at = text.find(anthropic_key_prefix, end);
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string redact_value(std::string text, std::string_view value) {
    size_t at = text.find(value);
    if (at == std::string::npos) return text;
    std::string out;
    size_t copied = 0;
    while (at != std::string::npos) {
        out.append(text, copied, at - copied);
        out.append(redacted);
        copied = at + value.size();
        at = text.find(value, copied);
    }
    out.append(text, copied);
    return out;
}

// Whether `text` starts with the command `word`, which then ends at a blank or the text's end.
bool starts_with_command(std::string_view text, std::string_view word) {
    return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ' ');
}

struct KeyCommand {
    std::string_view slashed;
    std::string_view bare;
    std::string_view replacement;
};
constexpr std::array<KeyCommand, 2> key_commands = {{
    {"/setkey", "setkey", "/setkey [REDACTED]"},
    {"/unlock", "unlock", "/unlock [REDACTED]"},
}};

std::string redact_line(std::string_view line, std::span<const std::string_view> held_keys) {
    const std::string_view start = core::trim_unicode_start(line);
    for (const auto& command : key_commands)
        if (starts_with_command(start, command.slashed) || starts_with_command(start, command.bare))
            return std::string(command.replacement);
    return redact_secrets(line, held_keys);
}

}  // namespace

std::string redact_user_text(std::string_view text, std::span<const std::string_view> held_keys) {
    std::string out;
    bool first = true;
    for (std::string_view line : core::lines(text)) {
        if (!first) out += '\n';
        first = false;
        out += redact_line(line, held_keys);
    }
    if (text.ends_with('\n')) out += '\n';
    return out;
}

std::string redact_secrets(std::string_view text, std::span<const std::string_view> held_keys) {
    std::string out = redact_prefixed_keys(text);
    if (held_keys.empty()) return out;
    // Longest first, so that a key holding another one is replaced whole.
    std::vector<std::string_view> keys;
    for (std::string_view key : held_keys)
        if (key.size() >= min_redacted_key_bytes) keys.push_back(key);
    std::sort(keys.begin(), keys.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (std::string_view key : keys) out = redact_value(std::move(out), key);
    return out;
}

}  // namespace quorvane::agent
