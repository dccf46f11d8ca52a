/*
 * Turns streamed chat-completion chunks into events, and the events into one reply. on_event
 * decodes a line and applies what it gave, on_done closes the calls still open, and finish builds
 * the reply, so it comes last. In the shared state a call's pieces gather in `pending`, `started`
 * marks it as announced, and `calls` holds the record that ends up in the reply. The budget is
 * charged by the decoder for calls and by apply_openai_event for text.
 */
#include "agent/openai_stream.h"

#include "agent/anthropic_stream.h"
#include "agent/json_fields.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;
using Kind = OpenAiStreamEvent::Kind;

// An unsigned index cut to its low 32 bits; anything else is 0.
uint32_t index_of(const json& entry) {
    const json* index = find_member(entry, "index");
    if (!index || !index->is_number_unsigned()) return 0;
    return uint32_t(index->get<uint64_t>() & 0xffff'ffffu);
}

// Adds one tool_calls entry to the pending call of its index; an argument piece is charged to the
// budget before it is kept. An entry with index 0, an id and a name gives a ToolCallStart; the
// pieces {"a": and 1} that follow for index 0 only build up {"a":1} and give no event.
void decode_tool_call(OpenAiStreamState& state, const json& entry, std::vector<OpenAiStreamEvent>& events) {
    const uint32_t index = index_of(entry);
    const json* function = find_member(entry, "function");
    // Leaves an entry that is already there untouched. Closing a call erases its entry, so the
    // same index seen later begins a new call.
    auto [it, created] = state.pending.try_emplace(index);
    OpenAiPendingCall& call = it->second;
    // Only the first piece of a call names it; later pieces with the same index never rename it.
    if (created) {
        call.id = std::string(text_member(entry, "id"));
        if (function) call.name = std::string(text_member(*function, "name"));
        if (!state.budget.add_bytes(call.id.size() + call.name.size())) return;
    }
    if (const json* arguments = function ? find_member(*function, "arguments") : nullptr;
        arguments && arguments->is_string()) {
        const std::string& piece = arguments->get_ref<const std::string&>();
        if (!state.budget.add_arguments(piece, call.argument_values)) return;
        call.arguments += piece;
    }
    // `started` keeps later pieces from announcing the call again. A call whose first piece had no
    // name is never announced, and as closing walks only `started`, its arguments do not reach the
    // reply.
    if (!state.started.contains(index) && !call.name.empty()) {
        state.started.insert(index);
        events.push_back({Kind::ToolCallStart, index, call.id, call.name, {}});
    }
}

}  // namespace

std::vector<OpenAiStreamEvent> decode_openai_line(OpenAiStreamState& state, const json& value) {
    std::vector<OpenAiStreamEvent> events;
    decode_openai_line(state, value, events);
    return events;
}

void decode_openai_line(OpenAiStreamState& state, const json& value, std::vector<OpenAiStreamEvent>& events) {
    // Checked before the budget, so an error line is still reported once the budget is exceeded.
    if (const json* error = find_member(value, "error")) {
        const json* message = find_member(*error, "message");
        events.push_back({Kind::Error, 0, {}, {},
                          message && message->is_string() ? message->get<std::string>() : "Unknown API error"});
        return;
    }
    const json* choices = find_member(value, "choices");
    if (!choices || !choices->is_array() || state.budget.exceeded()) return;
    for (const json& choice : *choices) {
        if (const json* delta = find_member(choice, "delta")) {
            const std::string_view content = text_member(*delta, "content");
            if (!content.empty()) events.push_back({Kind::TextDelta, 0, {}, {}, std::string(content)});
            const json* calls = find_member(*delta, "tool_calls");
            if (calls && calls->is_array())
                for (const json& entry : *calls) {
                    // Events already gathered from this line stay in `events` for the caller.
                    if (state.budget.exceeded()) return;
                    decode_tool_call(state, entry, events);
                }
        }
        // Read after the choice's deltas, so argument pieces that arrive in the same chunk as the
        // finish reason are gathered before their call closes.
        const json* reason = find_member(choice, "finish_reason");
        if (!reason || !reason->is_string()) continue;
        state.finish_seen = true;
        // Any other reason, such as "stop", only sets finish_seen; calls still started then wait
        // for on_done.
        if (reason->get_ref<const std::string&>() == "tool_calls") {
            std::vector<OpenAiStreamEvent> closed = close_started_calls(state);
            events.insert(events.end(), std::make_move_iterator(closed.begin()), std::make_move_iterator(closed.end()));
        }
    }
}

// Calls close in ascending index order, the order of the set. Their arguments are moved out and
// `started` is emptied, so a second close, as when "data: [DONE]" follows the finish reason
// "tool_calls", gives no events.
std::vector<OpenAiStreamEvent> close_started_calls(OpenAiStreamState& state) {
    std::vector<OpenAiStreamEvent> events;
    for (uint32_t index : state.started) {
        auto it = state.pending.find(index);
        if (it == state.pending.end()) continue;
        events.push_back({Kind::ToolCallEnd, index, {}, {}, std::move(it->second.arguments)});
        state.pending.erase(it);
    }
    state.started.clear();
    return events;
}

Result<void> apply_openai_event(OpenAiStreamState& state, OpenAiStreamEvent event, host::AgentOutput& output) {
    switch (event.kind) {
        case Kind::TextDelta:
            if (!state.budget.add_bytes(event.text.size())) return *state.budget.failure();
            // The state takes its copy first, because the next line moves the string away.
            state.text += event.text;
            output.append(std::move(event.text));
            break;
        case Kind::ToolCallStart:
            output.append("\n-> " + event.name + " ...\n");
            state.calls.push_back({event.index, std::move(event.id), std::move(event.name), {}});
            break;
        case Kind::ToolCallEnd:
            // Searched from the newest record, since an index can come back after its call closed:
            // with two records of index 0, the arguments belong to the later one.
            for (auto it = state.calls.rbegin(); it != state.calls.rend(); ++it) {
                if (it->index != event.index) continue;
                it->arguments += event.text;
                break;
            }
            break;
        case Kind::Error: return Error::msg("OpenAI API error: {}", event.text);
    }
    return ok();
}

bool OpenAiReplyEvents::on_event(const json& event) {
    m_events.clear();
    decode_openai_line(m_state, event, m_events);
    // Past its bounds, reading on would only take more of what is refused.
    return apply() && !m_state.budget.exceeded();
}

bool OpenAiReplyEvents::on_done() {
    m_done_seen = true;
    m_events = close_started_calls(m_state);
    return apply();
}

// Stops at the first event that fails and keeps its error for finish; the rest of the line's
// events are not applied.
bool OpenAiReplyEvents::apply() {
    for (OpenAiStreamEvent& event : m_events) {
        if (auto applied = apply_openai_event(m_state, std::move(event), m_output); !applied.ok()) {
            m_failure = std::move(applied).error();
            return false;
        }
    }
    return true;
}

Result<ModelReply> OpenAiReplyEvents::finish() {
    if (m_failure) return *m_failure;
    // Going past the budget while decoding a call makes no event and so may leave no m_failure; it
    // has to be asked for here.
    if (m_state.budget.exceeded()) return *m_state.budget.failure();
    if (!m_done_seen && !m_state.finish_seen) return reply_cut_short();
    // Moves the state out, so finish is good for one call, and text() should be read before it.
    return finish_openai_stream(std::move(m_state));
}

ModelReply finish_openai_stream(OpenAiStreamState&& state) {
    if (state.calls.empty()) return ModelReply::of_text(std::move(state.text));
    json blocks = json::array();
    if (!state.text.empty()) blocks.push_back({{"type", "text"}, {"text", std::move(state.text)}});
    // Arguments go through tool_input only here, once their pieces have been joined.
    for (OpenAiCallRecord& call : state.calls) {
        blocks.push_back({{"type", "tool_use"}, {"id", std::move(call.id)}, {"name", std::move(call.name)},
                          {"input", tool_input(call.arguments)}});
    }
    return ModelReply::of_blocks(std::move(blocks));
}

}  // namespace quorvane::agent
