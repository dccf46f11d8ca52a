/*
 * Decodes a streamed reply event by event into one state: text deltas go to the output and the
 * state together, while a tool's input pieces wait in the pending slot until a block stop turns
 * them into a block. The event reader class and handle_stream_event share the same decoding step,
 * so both build the same state. finish_stream consumes that state and must come last. What the
 * state takes in is charged to its budget first, and a refused charge leaves that piece out.
 */
#include "agent/anthropic_stream.h"

#include "agent/json_fields.h"
#include "agent/json_text.h"
#include "core/json_depth.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// state.pending must hold a tool. It is emptied here, so the next block stop is taken as the end
// of a text block, not of this tool again.
void close_pending(AnthropicStreamState& state) {
    PendingToolUse tool = std::move(*state.pending);
    state.pending.reset();
    state.blocks.push_back({{"type", "tool_use"}, {"id", std::move(tool.id)}, {"name", std::move(tool.name)},
                            {"input", tool_input(tool.input)}});
}

// The string at "/error/message", when there is one.
const std::string* error_message_of(const json& value) {
    const json* error = find_member(value, "error");
    const json* message = error ? find_member(*error, "message") : nullptr;
    return message && message->is_string() ? &message->get_ref<const std::string&>() : nullptr;
}

// handle_stream_event of an event whose "type" member is `type`.
void apply_stream_event(AnthropicStreamState& state, const json& event, std::string_view type, host::AgentOutput& output) {
    if (state.budget.exceeded()) return;
    if (type == "message_delta") {
        const json* delta = find_member(event, "delta");
        // The stop reason alone is enough to make finish_stream return blocks instead of text.
        if (delta && text_member(*delta, "stop_reason") == "tool_use") state.tool_use_seen = true;
    } else if (type == "content_block_start") {
        const json* block = find_member(event, "content_block");
        if (!block || text_member(*block, "type") != "tool_use") return;
        state.tool_use_seen = true;
        std::string name(text_member(*block, "name"));
        std::string id(text_member(*block, "id"));
        // Charged before the announcement and the pending slot: a refused tool is neither shown
        // nor opened.
        if (!state.budget.add_bytes(name.size() + id.size())) return;
        output.append("\n\u2192 " + name + " ...\n");
        state.pending = PendingToolUse{std::move(id), std::move(name), {}, {}};
    } else if (type == "content_block_delta") {
        const json* delta = find_member(event, "delta");
        if (!delta) return;
        const std::string_view delta_type = text_member(*delta, "type");
        if (delta_type == "text_delta") {
            const json* text = find_member(*delta, "text");
            if (!text || !text->is_string()) return;
            const std::string& piece = text->get_ref<const std::string&>();
            if (!state.budget.add_bytes(piece.size())) return;
            state.text += piece;
            output.append(piece);
        } else if (delta_type == "input_json_delta") {
            const json* partial = find_member(*delta, "partial_json");
            if (!partial || !partial->is_string() || !state.pending) return;
            const std::string& piece = partial->get_ref<const std::string&>();
            // A piece may be cut anywhere in the JSON, so pieces are only joined here and parsed
            // when the tool closes: {"a": and then 1} come out as {"a":1}.
            if (state.budget.add_arguments(piece, state.pending->input_values)) state.pending->input += piece;
        }
    } else if (type == "content_block_stop") {
        // The event's block index is not read: an open tool decides whose end this is.
        if (state.pending) {
            close_pending(state);
        } else if (!state.text.empty() && state.budget.add_bytes(state.text.size())) {
            // The whole text so far, never cleared: a text block after a tool repeats the text
            // before it, as the record has always held it. Every such copy counts in the budget,
            // so many stops after a long text cannot multiply it.
            state.blocks.push_back({{"type", "text"}, {"text", state.text}});
        }
    }
}

}  // namespace

bool AnthropicReplyEvents::on_event(const json& event) {
    const std::string_view type = text_member(event, "type");
    // message_stop marks the end without stopping the reading, and of several error events the
    // last one's message is kept.
    if (type == "message_stop") m_end_seen = true;
    else if (type == "error") m_stream_error = api_error_message(event);
    apply_stream_event(m_state, event, type, m_output);
    // Past its bounds, reading on would only take more of what is refused.
    return !m_state.budget.exceeded();
}

bool AnthropicReplyEvents::on_done() {
    m_end_seen = true;
    return false;
}

Result<ModelReply> AnthropicReplyEvents::finish() {
    // Checked first: a reply stopped by its budget may have seen no end either and would be
    // reported as cut short.
    if (m_state.budget.exceeded()) return *m_state.budget.failure();
    if (!m_end_seen) {
        if (m_stream_error) return Error::msg("API error: {}", *m_stream_error);
        return reply_cut_short();
    }
    return finish_stream(std::move(m_state));
}

json tool_input(std::string_view text) {
    // Depth is measured on the raw text, before the parser builds any nested values.
    if (core::json_nesting_depth(text) > max_tool_input_nesting) return json::object();
    json input = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return input.is_discarded() ? json::object() : input;
}

void handle_stream_event(AnthropicStreamState& state, const json& event, host::AgentOutput& output) {
    apply_stream_event(state, event, text_member(event, "type"), output);
}

ModelReply finish_stream(AnthropicStreamState&& state) {
    // Input cut off at {"a": does not parse, so a tool closed here in that state gets an empty
    // object.
    if (state.pending) close_pending(state);
    if (state.tool_use_seen) return ModelReply::of_blocks(std::move(state.blocks));
    return ModelReply::of_text(std::move(state.text));
}

std::string api_error_message(const json& value) {
    if (const std::string* message = error_message_of(value)) return json_error_text(*message);
    const json* message = find_member(value, "message");
    if (message && message->is_string()) return json_error_text(message->get_ref<const std::string&>());
    if (const json* error = find_member(value, "error")) return json_error_text(compact_json(*error));
    return "Unknown error";
}

// Unwraps by calling itself on each inner message until the text is not JSON or holds no further
// message: {"error":{"message":"{\"message\":\"busy\"}"}} gives {"message":"busy"}, then busy,
// which does not parse and is returned. JSON without a message comes back whole, trimmed.
std::string json_error_text(std::string_view text) {
    const std::string trimmed(core::trim_unicode(text));
    if (trimmed.empty()) return "Unknown error";
    const json parsed = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return trimmed;
    if (const std::string* inner = error_message_of(parsed); inner && *inner != trimmed)
        return json_error_text(*inner);
    const json* message = find_member(parsed, "message");
    if (message && message->is_string() && message->get_ref<const std::string&>() != trimmed)
        return json_error_text(message->get_ref<const std::string&>());
    return trimmed;
}

}  // namespace quorvane::agent
