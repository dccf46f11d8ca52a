#include "privileged/key_functions.h"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "agent/command_channel.h"
#include "agent/key_file.h"
#include "agent/provider_words.h"
#include "wasm/store.h"

namespace quorvane::privileged {

namespace {

using agent::SecretText;

// Where a provider's key lives and whom it is handed to. Anthropic's key lives only in the agent;
// ElevenLabs has no agent sender, only the sound jobs use it.
struct KeyProvider {
    std::string_view label;
    std::string host::HostState::*path;
    void (*agent_sender)(host::AgentHandle&, std::string_view);
    std::string host::HostState::*host_copy;
};

// The order key.unlock tries them in and reports them in.
const std::array<KeyProvider, 5> providers = {{
    {"Anthropic", &host::HostState::anthropic_key_path, agent::agent_set_api_key, nullptr},
    {"OpenAI", &host::HostState::openai_key_path, agent::agent_set_openai_key, &host::HostState::openai_key},
    {"ElevenLabs", &host::HostState::elevenlabs_key_path, nullptr, &host::HostState::elevenlabs_key},
    {"OpenRouter", &host::HostState::openrouter_key_path, agent::agent_set_openrouter_key,
     &host::HostState::openrouter_key},
    {"Gemini", &host::HostState::gemini_key_path, agent::agent_set_gemini_key, &host::HostState::gemini_key},
}};

const KeyProvider& anthropic = providers[0];

// The words key.save_named takes, matched byte for byte.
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

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void hand_over(host::HostState& host, const KeyProvider& provider, std::string_view key) {
    if (provider.agent_sender != nullptr && host.agent) provider.agent_sender(*host.agent, key);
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

}  // namespace

int32_t key_has_file(PrivilegedCall& call) { return is_regular_file(call.host.*anthropic.path) ? 1 : 0; }

int64_t key_save(PrivilegedCall& call, int32_t key_ptr, int32_t key_len, int32_t password_ptr, int32_t password_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const SecretText key(read_guest_string(memory, key_ptr, key_len));
    const SecretText password(read_guest_string(memory, password_ptr, password_len));
    // Deriving the file's key is slow by design; it is no runaway shell.
    wasm::CallLimitPause pause(call.caller.store());
    auto saved = save(call.host, anthropic, key.text, password.text);
    return call.text(saved ? std::string("Key saved and unlocked.")
                           : fmt::format("Error saving key: {}", saved.error().message()));
}

int64_t key_save_named(PrivilegedCall& call, int32_t provider_ptr, int32_t provider_len, int32_t key_ptr,
                       int32_t key_len, int32_t password_ptr, int32_t password_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string word = read_guest_string(memory, provider_ptr, provider_len);
    const SecretText key(read_guest_string(memory, key_ptr, key_len));
    const SecretText password(read_guest_string(memory, password_ptr, password_len));
    const auto named =
        agent::parse_provider_text<const KeyProvider*>(word, provider_words, agent::ProviderSpelling::Exact);
    if (!named)
        return call.text(
            fmt::format("Unknown provider: {}. Use: anthropic, openai, gemini, elevenlabs, openrouter", word));
    const KeyProvider* provider = named->kind;
    wasm::CallLimitPause pause(call.caller.store());
    auto saved = save(call.host, *provider, key.text, password.text);
    return call.text(saved ? fmt::format("{} key saved and unlocked.", provider->label)
                           : fmt::format("Error saving {} key: {}", provider->label, saved.error().message()));
}

int64_t key_unlock(PrivilegedCall& call, int32_t password_ptr, int32_t password_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const SecretText password(read_guest_string(memory, password_ptr, password_len));
    // One slow key derivation a key file: five of them may take longer than the shell's limit.
    wasm::CallLimitPause pause(call.caller.store());
    std::vector<std::string> reports;
    for (const auto& provider : providers) {
        const std::string& path = call.host.*provider.path;
        if (!is_regular_file(path)) continue;
        if (password.text.empty()) {
            reports.push_back(fmt::format("{} key error: {}", provider.label, empty_password_text));
            continue;
        }
        auto key = agent::decrypt_key_file(path, password.text);
        if (!key) {
            // A wrong password leaves the provider's earlier key where it was.
            reports.push_back(fmt::format("{} key error: {}", provider.label, key.error().message()));
            continue;
        }
        const SecretText unlocked(std::move(key).value());
        hand_over(call.host, provider, unlocked.text);
        reports.push_back(fmt::format("{} key unlocked.", provider.label));
    }
    if (reports.empty()) return call.text("No encrypted keys found.");
    return call.text(fmt::format("{}", fmt::join(reports, " ")));
}

}  // namespace quorvane::privileged
