#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cli_scratch.h"
#include "agent/model_ids.h"
#include "agent/provider_endpoints.h"
#include "agent/providers.h"
#include "core/result.h"
#include "host/agent_handle.h"
#include "host/http_client.h"
#include "services/service_host.h"

namespace quorvane::agent {

// The agent's start settings; they open its state.
struct AgentConfig {
    ActiveTarget active_target;
    std::string anthropic_key;
    std::string openai_key;
    std::string openrouter_key;
    std::string gemini_key;
    std::string mods_dir;
    std::optional<std::string> model_choice;  // nothing: automatic routing ("auto")
    LlmProvider provider;

    // The key in `slot`, which the provider table names; null for KeySlot::None.
    const std::string* key(KeySlot slot) const;
    std::string* key(KeySlot slot) { return const_cast<std::string*>(std::as_const(*this).key(slot)); }
};

// The defaults, with the Anthropic key from ANTHROPIC_API_KEY when it is set and valid UTF-8.
AgentConfig anthropic_key_from_env();

// One step of the agent's plan.
struct TodoItem {
    std::string text;
    uint32_t id = 0;
    bool done = false;
    bool in_progress = false;
};

// The model a turn uses until routing picks one.
constexpr std::string_view default_resolved_model = model_id::claude_opus;

// Everything the agent knows, owned by its worker thread alone and lent to each turn, except
// `cells`, the handle's: the frame thread reads them under their own locks.
struct AgentState : AgentConfig {
    // `cells` are fresh ones unless the handle's are given.
    AgentState(AgentConfig config, const std::filesystem::path& services_dir, host::AgentCells cells = {});

    // The conversation record: one message object per entry, in the Anthropic form.
    std::vector<nlohmann::json> history;
    std::string session_id;
    std::string resolved_model{default_resolved_model};
    std::vector<TodoItem> todos;
    // The agent's own local services; dropping the state stops them.
    services::ServiceHost service_host;
    // How to run each coding-agent program, by CliProgram; nothing when it is not installed.
    std::array<std::optional<std::string>, cli_program_count> cli_paths;
    std::optional<std::string>& cli_path(CliProgram program) { return cli_paths.at(static_cast<size_t>(program)); }
    const std::optional<std::string>& cli_path(CliProgram program) const {
        return cli_paths.at(static_cast<size_t>(program));
    }
    std::optional<std::string> cli_session_id;  // a program's conversation to continue
    uint32_t cli_tool_counter = 0;              // numbers the text protocol's tool uses; never reset
    // The programs' working folder for the current session; dropping the state removes it.
    CliScratch cli_scratch;
    // Every HTTP call of the turns goes through it; when it could not be built, the reason, which
    // each call then fails with.
    Result<std::shared_ptr<host::HttpClient>> http_client{Error("no HTTP client yet")};
    ProviderEndpoints endpoints;
    // Where the sessions and the model file live; empty when the folder was refused at start.
    std::filesystem::path sessions_dir;
    // What the tools' outcomes left (the turn applies them): module paths that passed a visual
    // test since the last write, and whether changed files wait to be loaded into the game.
    std::set<std::string> verified_builds;
    bool needs_load = false;
    uint32_t screenshot_count = 0;
    uint32_t tool_error_streak = 0;
    uint32_t next_todo_id = 1;

    // The frame thread's active-mod switches (SetActiveMod) taken so far.
    uint64_t mod_switches_taken = 0;

    host::AgentCells cells;

    // The values of the four provider keys, for redaction.
    std::array<std::string_view, 4> held_keys() const;
    // Tells the frame thread the target, when it is a mod: the console's active mod follows it.
    void publish_target() const;
};

}  // namespace quorvane::agent
