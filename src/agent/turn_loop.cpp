#include "agent/turn_loop.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "agent/agent_state.h"
#include "agent/cli_backend.h"
#include "agent/json_fields.h"
#include "agent/model_ids.h"
#include "agent/planning_gate.h"
#include "agent/redaction.h"
#include "agent/session_file.h"
#include "agent/sessions.h"
#include "agent/tool_calls.h"
#include "core/log.h"
#include "core/log_escape.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "runtime::llm";
// A model id in the send line is cut to this; it may be what the user typed.
constexpr size_t max_logged_model_bytes = 200;

// Why the provider cannot be used now, as the user reads it; nothing when it can.
std::optional<std::string> unavailable_text(const AgentState& state) {
    const ProviderInfo& info = provider_info(state.provider);
    const std::string shown = llm_provider_to_string(state.provider);
    if (info.program) {
        if (state.cli_path(*info.program)) return std::nullopt;
        return fmt::format("Error: `{}` CLI not found. Install it to use {}.", cli_program_name(*info.program), shown);
    }
    const std::string* key = state.key(info.key);
    if (!key || !key->empty()) return std::nullopt;
    return fmt::format("Error: No API key for {}.\nUse /setkey <key> <password>.", shown);
}

// Empties the status however the turn ends: a stale "thinking" would show a finished agent as busy.
class StatusClearedAtEnd {
public:
    explicit StatusClearedAtEnd(host::SharedText& status) : m_status(status) {}
    ~StatusClearedAtEnd() { set_status(m_status, ""); }
    StatusClearedAtEnd(const StatusClearedAtEnd&) = delete;
    StatusClearedAtEnd& operator=(const StatusClearedAtEnd&) = delete;

private:
    host::SharedText& m_status;
};

// One command-line call with its retries of transient failures.
Result<ModelReply> call_cli_with_retries(AgentState& state, ModelBackend& backend, const std::string& prompt) {
    const RetryPolicy policy{cli_max_retries, "CLI error"};
    return call_with_retries(policy, *state.cells.output, *state.cells.cancel,
                             [&] { return backend.call_cli(state, prompt, *state.cells.output); });
}

json text_message(std::string_view role, std::string text) { return {{"role", role}, {"content", std::move(text)}}; }

bool has_tool_use(const json& blocks) {
    for (const json& block : blocks)
        if (text_member(block, "type") == "tool_use") return true;
    return false;
}

std::string joined_text(const json& blocks) {
    std::string text;
    for (const json& block : blocks)
        if (text_member(block, "type") == "text") text += text_member(block, "text");
    return text;
}

// The members and brackets around a message's content, with room to spare.
constexpr uint64_t message_wrapping_bytes = 1024;

// The record within what a save may write and resume reads back (max_session_file_bytes in the
// file, max_session_parsed_bytes once parsed): counted once a turn from the record as it stands,
// then by each message the turn adds, as the save will write it and resume will hold it.
class HistoryBudget {
public:
    explicit HistoryBudget(const AgentState& state) {
        for (const json& message : state.history) {
            m_message_bytes += session_message_bytes(message, state.held_keys());
            m_parsed_bytes += parsed_session_bytes(message);
        }
    }

    // Adds `message` to the record when the save stays within the bounds; otherwise the error
    // the turn ends with (naming `what` would not fit), and nothing is added.
    std::optional<std::string> add(AgentState& state, json message, std::string_view what) {
        const uint64_t message_bytes = session_message_bytes(message, state.held_keys());
        const uint64_t bytes = session_file_bytes(state.session_id, state.history.size() + 1, m_message_bytes + message_bytes);
        if (bytes > max_session_file_bytes)
            return fmt::format("Error: the conversation is too large to keep: {} would take its saved record to {} "
                               "bytes, past the {} a session may hold; start a new session with /new",
                               what, bytes, max_session_file_bytes);
        const uint64_t parsed_bytes = parsed_session_bytes(message);
        if (m_parsed_bytes + parsed_bytes > max_session_parsed_bytes)
            return fmt::format("Error: the conversation is too large to keep: {} would take its record to {} "
                               "bytes in memory, past the {} a session may take; start a new session with /new",
                               what, m_parsed_bytes + parsed_bytes, max_session_parsed_bytes);
        state.history.push_back(std::move(message));
        m_message_bytes += message_bytes;
        m_parsed_bytes += parsed_bytes;
        m_last = {message_bytes, parsed_bytes};
        return std::nullopt;
    }

    // What one more message may still take in the saved record, less what wraps it.
    uint64_t room(const AgentState& state) const {
        const uint64_t now = session_file_bytes(state.session_id, state.history.size() + 1, m_message_bytes);
        return now + message_wrapping_bytes >= max_session_file_bytes
                   ? 0
                   : max_session_file_bytes - now - message_wrapping_bytes;
    }

    // Takes back the message `add` added last.
    void drop_last(AgentState& state) {
        state.history.pop_back();
        m_message_bytes -= m_last.first;
        m_parsed_bytes -= m_last.second;
        m_last = {};
    }

private:
    uint64_t m_message_bytes = 0;
    uint64_t m_parsed_bytes = 0;
    std::pair<uint64_t, uint64_t> m_last;  // the saved and the parsed bytes of the last message added
};

// The turn's end for a record that cannot take what came: the error is shown, and kept as the
// model's answer when it fits, so the saved session says why the turn stopped.
void end_over_budget(AgentState& state, HistoryBudget& budget, const std::string& error) {
    state.cells.output->append(error);
    (void)budget.add(state, text_message("assistant", error), "the error");
    save_session(state, state.sessions_dir);
}

}  // namespace

void set_status(host::SharedText& status, std::string_view text) { status.set(std::string(text)); }

void run_agent_turn(AgentState& state, const std::string& text, const TurnSeams& seams) {
    if (auto unavailable = unavailable_text(state)) {
        state.cells.output->append(std::move(*unavailable));
        return;
    }
    const Backend backend = provider_info(state.provider).backend;
    state.cells.resolved_model_text->set("");
    set_status(*state.cells.status_text, "routing");
    StatusClearedAtEnd clear_status(*state.cells.status_text);

    const std::string redacted = redact_user_text(text, state.held_keys());
    state.resolved_model = route_model(state, redacted, seams.classifier_timeout);
    state.cells.resolved_model_text->set(state.resolved_model);
    set_status(*state.cells.status_text, "thinking");
    log::info(log_target, "LLM send: backend={} model={} choice={} msg_len={}",
              backend == Backend::Program ? "cli" : "api",
              core::loggable_text(state.resolved_model, max_logged_model_bytes),
              core::loggable_text(model_id::choice_text(state.model_choice), max_logged_model_bytes), text.size());

    HistoryBudget budget(state);
    if (auto full = budget.add(state, text_message("user", redacted), "your message")) {
        state.cells.output->append(std::move(*full));
        return;
    }
    state.tool_error_streak = 0;
    std::string prompt = redacted;

    for (uint32_t iteration = 0;;) {
        if (iteration + 1 > max_agent_iterations) {
            state.cells.output->append(fmt::format("\n[Agent loop stopped after {} iterations]", max_agent_iterations));
            return;
        }
        if (state.cells.cancel->load()) {
            state.cells.output->append("\n[Cancelled]");
            return;
        }
        set_status(*state.cells.status_text, "thinking");
        Result<ModelReply> reply = backend == Backend::Program ? call_cli_with_retries(state, seams.backend, prompt)
                                                               : seams.backend.call_api(state, *state.cells.output);
        if (!reply) {
            std::string shown = fmt::format("Error: {}", reply.error().message());
            state.cells.output->append(shown);
            (void)budget.add(state, text_message("assistant", std::move(shown)), "the error");
            save_session(state, state.sessions_dir);
            return;
        }
        constexpr std::string_view the_reply = "the model's reply";
        if (reply->kind == ModelReply::Kind::Text) {
            if (auto full = budget.add(state, text_message("assistant", std::move(reply->text)), the_reply))
                return end_over_budget(state, budget, *full);
            save_session(state, state.sessions_dir);
            return;
        }
        json& blocks = reply->blocks;
        if (!blocks.is_array()) blocks = json::array();
        if (!has_tool_use(blocks)) {
            std::string answer = joined_text(blocks);
            if (!answer.empty()) {
                if (auto full = budget.add(state, text_message("assistant", std::move(answer)), the_reply))
                    return end_over_budget(state, budget, *full);
                save_session(state, state.sessions_dir);
            }
            return;
        }
        // None of a reply that does not fit runs: its tools would act on a record that no longer
        // holds their calls.
        std::vector<ReplyCall> calls = reply_calls(blocks);
        if (auto full = budget.add(state, json{{"role", "assistant"}, {"content", std::move(blocks)}}, the_reply))
            return end_over_budget(state, budget, *full);

        IterationResults results;
        const GateVerdict verdict = apply_planning_gate(state, calls, iteration, seams.tools, results);
        if (verdict != GateVerdict::WholeReplyRefused) {
            const FirstResponseRule rule =
                verdict == GateVerdict::FirstResponseRule ? FirstResponseRule::On : FirstResponseRule::Off;
            // The results are weighed before they exist: a reply of thousands of calls must not
            // run them all and hold every result only to find the record cannot keep them.
            const ReplyAllowance allowance{max_reply_tool_calls, std::min(max_reply_result_bytes, budget.room(state))};
            run_tool_calls(state, calls, seams.tools, rule, results, allowance);
            add_iteration_reminders(state, results);
        }
        if (auto full = budget.add(state, json{{"role", "user"}, {"content", std::move(results.blocks)}},
                                   "the results of its tool calls")) {
            // Calls without their results would make a record no model service takes again.
            budget.drop_last(state);
            return end_over_budget(state, budget, *full);
        }
        if (backend == Backend::Program) prompt = format_tool_results_message(results.texts);
        // A refused first reply ran nothing worth keeping yet.
        if (verdict != GateVerdict::WholeReplyRefused) save_session(state, state.sessions_dir);
        ++iteration;
    }
}

}  // namespace quorvane::agent
