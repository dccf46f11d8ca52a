#include "privileged/key_functions.h"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "agent/command_channel.h"
#include "agent/key_file.h"
#include "agent/provider_words.h"
#include "host/console_typing.h"
#include "wasm/store.h"

namespace quorvane::privileged {

namespace {

using agent::SecretText;

// Where a provider's key lives and whom it is handed to: the agent's slot for it, and the host's
// copy for the generation jobs. Anthropic's key lives only in the agent; ElevenLabs has no slot
// in the agent, only the sound jobs use it.
struct KeyProvider {
    std::string_view label;
    std::string host::HostState::*path;
    agent::KeySlot agent_slot;
    std::string host::HostState::*host_copy;
};

// The order key.unlock tries them in and reports them in.
const std::array<KeyProvider, 5> providers = {{
    {"Anthropic", &host::HostState::anthropic_key_path, agent::KeySlot::Anthropic, nullptr},
    {"OpenAI", &host::HostState::openai_key_path, agent::KeySlot::OpenAi, &host::HostState::openai_key},
    {"ElevenLabs", &host::HostState::elevenlabs_key_path, agent::KeySlot::None, &host::HostState::elevenlabs_key},
    {"OpenRouter", &host::HostState::openrouter_key_path, agent::KeySlot::OpenRouter, &host::HostState::openrouter_key},
    {"Gemini", &host::HostState::gemini_key_path, agent::KeySlot::Gemini, &host::HostState::gemini_key},
}};

const KeyProvider& anthropic = providers[0];

// The words key.save_named takes, matched byte for byte; its usage lists each provider's first.
const std::array<agent::ProviderWord<const KeyProvider*>, 6> provider_words = {{
    {"anthropic", &providers[0]},
    {"openai", &providers[1]},
    {"gemini", &providers[4]},
    {"google", &providers[4]},
    {"elevenlabs", &providers[2]},
    {"openrouter", &providers[3]},
}};

// An empty password would leave the key open to anyone who can read the file.
constexpr std::string_view empty_password_text = "password must not be empty";
// The console's usage lines of the two key commands, answered for a masked line of the wrong shape.
constexpr std::string_view setkey_usage_text = "Usage: /setkey [provider] <key> <password>";
constexpr std::string_view unlock_usage_text = "Usage: /unlock <password>";
constexpr std::string_view no_masked_entry_text = "Error: the host holds no key line to run; type it again";

// The first word of each provider, in the order of the words.
std::vector<std::string_view> first_words() {
    std::vector<std::string_view> words;
    std::vector<const KeyProvider*> named;
    for (const auto& word : provider_words) {
        if (std::find(named.begin(), named.end(), word.kind) != named.end()) continue;
        named.push_back(word.kind);
        words.push_back(word.word);
    }
    return words;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void hand_over(host::HostState& host, const KeyProvider& provider, std::string_view key) {
    if (provider.agent_slot != agent::KeySlot::None && host.agent) agent::agent_set_key(*host.agent, provider.agent_slot, key);
    if (provider.host_copy != nullptr) host.*provider.host_copy = std::string(key);
}

// Saves and hands over; the reason it failed otherwise.
Result<void> save(host::HostState& host, const KeyProvider& provider, std::string_view key, std::string_view password) {
    if (password.empty()) return Error(std::string(empty_password_text));
    const std::string& path = host.*provider.path;
    auto saved = agent::encrypt_key_file(path, key, password);
    if (!saved) {
        // The reply shows only the outermost message; the system's reason goes to the log.
        log::warn(log_target, "saving the {} key file {} failed: {}", provider.label, path, saved.error().to_string());
        return saved;
    }
    hand_over(host, provider, key);
    return ok();
}

// The replies of the three ways to save or unlock, whether the texts came from the shell's
// memory or from the host's masked entry.
std::string save_anthropic_reply(host::HostState& host, std::string_view key, std::string_view password) {
    auto saved = save(host, anthropic, key, password);
    return saved ? std::string("Key saved and unlocked.") : fmt::format("Error saving key: {}", saved.error().message());
}

// How a reply names a provider text it does not know: as read, or not at all for the words of a
// masked line, any of which may be the key or the password typed in the wrong place.
enum class UnknownWord { Quoted, Unquoted };

std::string save_named_reply(host::HostState& host, std::string_view word, std::string_view key,
                             std::string_view password, UnknownWord unknown = UnknownWord::Quoted) {
    const auto named =
        agent::parse_provider_text<const KeyProvider*>(word, provider_words, agent::ProviderSpelling::Exact);
    if (!named && unknown == UnknownWord::Unquoted)
        return fmt::format("Unknown provider. Use: {}. {}", fmt::join(first_words(), ", "), setkey_usage_text);
    if (!named)
        return fmt::format("Unknown provider: {}. Use: {}", word, fmt::join(first_words(), ", "));
    const KeyProvider* provider = named->kind;
    auto saved = save(host, *provider, key, password);
    return saved ? fmt::format("{} key saved and unlocked.", provider->label)
                 : fmt::format("Error saving {} key: {}", provider->label, saved.error().message());
}

std::string unlock_reply(host::HostState& host, std::string_view password) {
    std::vector<std::string> reports;
    for (const auto& provider : providers) {
        const std::string& path = host.*provider.path;
        if (!is_regular_file(path)) continue;
        if (password.empty()) {
            reports.push_back(fmt::format("{} key error: {}", provider.label, empty_password_text));
            continue;
        }
        auto key = agent::decrypt_key_file(path, password);
        if (!key) {
            // A wrong password leaves the provider's earlier key where it was.
            reports.push_back(fmt::format("{} key error: {}", provider.label, key.error().message()));
            continue;
        }
        const SecretText unlocked(std::move(key).value());
        hand_over(host, provider, unlocked.text);
        reports.push_back(fmt::format("{} key unlocked.", provider.label));
    }
    if (reports.empty()) return "No encrypted keys found.";
    return fmt::format("{}", fmt::join(reports, " "));
}

// The words of a masked line, split at blanks as the shell splits its lines.
std::vector<std::string_view> masked_words(std::string_view text) {
    std::vector<std::string_view> words;
    for (size_t at = 0; at < text.size();) {
        const size_t start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

std::string run_masked_entry(host::HostState& host, const host::MaskedEntry& entry) {
    if (entry.too_long)
        return fmt::format("Not run: the line was longer than the {} characters the prompt holds.",
                           host::console_line_chars);
    const std::vector<std::string_view> words = masked_words(entry.text.text());
    if (entry.command == host::MaskedCommand::Unlock) {
        if (words.size() != 1) return std::string(unlock_usage_text);
        return unlock_reply(host, words[0]);
    }
    if (words.size() == 2) return save_anthropic_reply(host, words[0], words[1]);
    if (words.size() == 3) return save_named_reply(host, words[0], words[1], words[2], UnknownWord::Unquoted);
    return std::string(setkey_usage_text);
}

}  // namespace

int32_t key_has_file(PrivilegedCall& call) { return is_regular_file(call.host.*anthropic.path) ? 1 : 0; }

int64_t key_save(PrivilegedCall& call, int32_t key_ptr, int32_t key_len, int32_t password_ptr, int32_t password_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const SecretText key(read_guest_string(memory, key_ptr, key_len));
    const SecretText password(read_guest_string(memory, password_ptr, password_len));
    // Deriving the file's key is slow by design; it is no runaway shell.
    wasm::CallLimitPause pause(call.caller.store());
    return call.text(save_anthropic_reply(call.host, key.text, password.text));
}

int64_t key_save_named(PrivilegedCall& call, int32_t provider_ptr, int32_t provider_len, int32_t key_ptr,
                       int32_t key_len, int32_t password_ptr, int32_t password_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string word = read_guest_string(memory, provider_ptr, provider_len);
    const SecretText key(read_guest_string(memory, key_ptr, key_len));
    const SecretText password(read_guest_string(memory, password_ptr, password_len));
    wasm::CallLimitPause pause(call.caller.store());
    return call.text(save_named_reply(call.host, word, key.text, password.text));
}

int64_t key_unlock(PrivilegedCall& call, int32_t password_ptr, int32_t password_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const SecretText password(read_guest_string(memory, password_ptr, password_len));
    // One slow key derivation a key file: five of them may take longer than the shell's limit.
    wasm::CallLimitPause pause(call.caller.store());
    return call.text(unlock_reply(call.host, password.text));
}

int64_t key_run_entry(PrivilegedCall& call, int32_t run) {
    auto memory = call.memory();
    if (!memory) return 0;
    std::optional<host::MaskedEntry> entry = call.host.console_typing.take_entry();
    if (run == 0) return call.text("");
    if (!entry) return call.text(std::string(no_masked_entry_text));
    wasm::CallLimitPause pause(call.caller.store());
    return call.text(run_masked_entry(call.host, *entry));
}

}  // namespace quorvane::privileged
