/*
 * Turns the shell's llm calls into actions on the host's agent handle. Requests mostly travel to
 * the worker as commands, while answers are read from cells and flags the handle shares with it,
 * so a getter may still show the state from before a command just sent. Calls that take text check
 * guest memory before they change anything. A provider switch also keeps a memory of models per
 * provider in the host state, and depends on the order of its steps.
 */
#include "privileged/llm_functions.h"

#include <optional>
#include <string>

#include "agent/command_channel.h"
#include "agent/model_ids.h"
#include "agent/providers.h"
#include "core/utf8.h"

namespace quorvane::privileged {

namespace {

// Null when the host runs without an agent, so each caller tests it. The host keeps ownership.
host::AgentHandle* agent_of(PrivilegedCall& call) { return call.host.agent.get(); }

// The member pointer picks the cell, which lets the plain text getters share one body. Without an
// agent the answer is an empty text.
int64_t shared_text(PrivilegedCall& call, std::shared_ptr<host::SharedText> host::AgentHandle::*cell) {
    auto* agent = agent_of(call);
    return call.text(agent != nullptr ? host::clone_locked_string(*(agent->*cell)) : std::string());
}

// Without an agent the command is dropped and the guest is not told.
void send(PrivilegedCall& call, agent::AgentCommand command) {
    if (auto* agent = agent_of(call)) agent::send_command(*agent, std::move(command));
}

}  // namespace

void llm_send(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return;
    std::string text = read_guest_string(memory, ptr, len);
    if (auto* agent = agent_of(call)) agent::agent_send_message(*agent, text);
}

int32_t llm_poll(PrivilegedCall& call) {
    auto* agent = agent_of(call);
    return agent != nullptr ? agent->output->poll() : 0;
}

// The room is measured before anything is taken, because taking removes the text from the output:
// text taken without a place to write it would be lost. Passing the room on keeps the piece small
// enough to fit. A null output gives an empty text, while 0 means no result could be written.
int64_t take_output_text(PrivilegedCall& call, host::AgentOutput* output) {
    auto memory = call.memory();
    auto room = result_room(memory);
    if (!room) return 0;
    return write_result_text(memory, output != nullptr ? output->take(*room) : std::string());
}

int64_t llm_result(PrivilegedCall& call) {
    auto* agent = agent_of(call);
    return take_output_text(call, agent != nullptr ? agent->output.get() : nullptr);
}

void llm_clear(PrivilegedCall& call) { send(call, agent::command::Clear{}); }
void llm_sessions(PrivilegedCall& call) { send(call, agent::command::ListSessions{}); }
void llm_session_info(PrivilegedCall& call) { send(call, agent::command::SessionInfo{}); }

void llm_resume(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return;
    send(call, agent::command::Resume{read_guest_string(memory, ptr, len)});
}

// Sets a shared flag instead of queueing a command, so the request does not wait behind commands
// already on the channel.
void llm_cancel(PrivilegedCall& call) {
    if (auto* agent = agent_of(call)) agent->cancel->store(true);
}

// The reply is built from the resolved choice, whether or not an agent is there to take it. The
// per-provider memory is not touched here; set_llm_provider fills it at the next switch.
int64_t llm_set_model(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::optional<std::string> choice = agent::resolve_model_alias(read_guest_string(memory, ptr, len));
    if (auto* agent = agent_of(call)) agent::agent_set_model(*agent, choice);
    return write_result_text(memory, "Model set to: " + agent::model_id::choice_text(choice));
}

int64_t llm_get_model(PrivilegedCall& call) {
    auto* agent = agent_of(call);
    return call.text(agent != nullptr ? host::clone_locked_string(*agent->model_choice) : std::string("auto"));
}

int64_t llm_status_text(PrivilegedCall& call) { return shared_text(call, &host::AgentHandle::status_text); }
int64_t llm_todo_text(PrivilegedCall& call) { return shared_text(call, &host::AgentHandle::todo_text); }
int64_t llm_resolved_model(PrivilegedCall& call) { return shared_text(call, &host::AgentHandle::resolved_model_text); }
int64_t llm_get_session_id(PrivilegedCall& call) { return shared_text(call, &host::AgentHandle::session_id); }

// With a key set and claude and gemini found, programs_found is 0b101; shifted left by one it is
// 0b1010, and with the key bit the result is 11. The mask drops bits beyond the known programs. 0
// can mean no agent as well as nothing found.
int32_t llm_backend_status(PrivilegedCall& call) {
    auto* agent = agent_of(call);
    if (agent == nullptr) return 0;
    // Bit 0 the key, then one bit per program: claude, codex, gemini.
    return (agent->has_key->load() ? 1 : 0) | static_cast<int32_t>((agent->programs_found->load() & ((1u << agent::cli_program_count) - 1)) << 1);
}

int32_t llm_is_busy(PrivilegedCall& call) {
    auto* agent = agent_of(call);
    return agent != nullptr && agent->busy->load() ? 1 : 0;
}

// An unknown provider returns before any state changes. Choosing the current provider again keeps
// its model: the model is stored under that name, then found again below.
std::string set_llm_provider(host::HostState& host, std::string_view raw) {
    const std::optional<agent::LlmProvider> provider = agent::parse_llm_provider(raw);
    if (!provider)
        return "Unknown LLM provider: " + std::string(raw) +
               ". Use: anthropic, claude-cli, codex-cli, gemini-cli, openai, openrouter, custom:<url>";
    // This normalized text, not the raw input, is the key into the model memory, so different
    // spellings of one provider share an entry.
    const std::string new_text = agent::llm_provider_to_string(*provider);
    host::AgentHandle* agent = host.agent.get();
    // The old provider's model is remembered under the old provider, before anything changes.
    if (agent != nullptr) {
        std::string current = host::clone_locked_string(*agent->model_choice);
        // An empty choice is not stored, so a model remembered earlier for this provider survives.
        if (!current.empty())
            host.llm_model_memory[agent::llm_provider_to_string(host.llm_provider)] = std::move(current);
    }
    // While nothing is remembered, the provider's own start; empty: none at all.
    std::string model(agent::provider_info(*provider).shell_model);
    if (auto remembered = host.llm_model_memory.find(new_text); remembered != host.llm_model_memory.end())
        model = remembered->second;
    if (agent != nullptr) {
        // The channel keeps order: the worker switches provider before it takes the model.
        agent::send_command(*agent, agent::command::SetProvider{*provider});
        // With no model remembered and no default, only the provider command is sent.
        if (!model.empty()) agent::agent_set_model(*agent, agent::resolve_model_alias(model));
    }
    // Assigned after the memory step above, which needs the old provider as its key. It happens
    // without an agent too.
    host.llm_provider = *provider;
    return "LLM provider set to: " + new_text + (model.empty() ? std::string() : " (model: " + model + ")");
}

int64_t llm_set_provider(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return 0;
    return write_result_text(memory, set_llm_provider(call.host, read_guest_string(memory, ptr, len)));
}

// Reads the host's copy, so it works without an agent and shows a switch at once, even if the
// worker has not yet handled the command.
int64_t llm_get_provider(PrivilegedCall& call) {
    return call.text(agent::llm_provider_to_string(call.host.llm_provider));
}

}  // namespace quorvane::privileged
