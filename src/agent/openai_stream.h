#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/event_stream.h"
#include "agent/model_reply.h"
#include "core/result.h"
#include "host/agent_handle.h"

// Decodes the streamed answer of an OpenAI-compatible chat-completions endpoint (OpenAI, Gemini,
// OpenRouter, a custom endpoint) into the same reply the Anthropic decoder gives: text streams
// to the output, tool calls are assembled from their pieces and announced once named.
namespace quorvane::agent {

struct OpenAiPendingCall {
    std::string id;
    std::string name;
    std::string arguments;  // the pieces, in arrival order
    core::JsonValueCounter argument_values;
};

// A call as announced: its stream index and, once it closed, its arguments.
struct OpenAiCallRecord {
    uint32_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
};

// One model request's decoding state; starts empty.
struct OpenAiStreamState {
    std::string text;
    std::map<uint32_t, OpenAiPendingCall> pending;  // by stream index
    std::set<uint32_t> started;                     // announced, not yet closed
    std::vector<OpenAiCallRecord> calls;            // in the order announced
    bool finish_seen = false;                       // a choice gave a finish reason
    // What the calls' arguments and the text hold; once it is exceeded, lines give no more events
    // and applying one fails with it.
    ReplyBudget budget;
};

struct OpenAiStreamEvent {
    enum class Kind { TextDelta, ToolCallStart, ToolCallEnd, Error };
    Kind kind = Kind::TextDelta;
    uint32_t index = 0;
    std::string id;
    std::string name;
    std::string text;  // the delta, the call's arguments, or the error's message
};

// The events of one data line's value. Gathers argument pieces into the state as it reads; an
// `error` member of any kind makes the line one error event.
std::vector<OpenAiStreamEvent> decode_openai_line(OpenAiStreamState& state, const nlohmann::json& value);
// The same, appended to `events`.
void decode_openai_line(OpenAiStreamState& state, const nlohmann::json& value, std::vector<OpenAiStreamEvent>& events);

// Closes every announced call ("data: [DONE]", or the finish reason "tool_calls").
std::vector<OpenAiStreamEvent> close_started_calls(OpenAiStreamState& state);

// Applies one event: text is streamed, a start is announced as "\n-> {name} ...\n". An error
// event fails "OpenAI API error: {}", and nothing after it is used.
Result<void> apply_openai_event(OpenAiStreamState& state, OpenAiStreamEvent event, host::AgentOutput& output);

// The reply once the body ended: Blocks (the text first, then each announced call) when a call
// was announced, else Text.
ModelReply finish_openai_stream(OpenAiStreamState&& state);

// A streamed chat completion as the event stream reader hands it over, one data line at a time:
// each line's events are applied as they are decoded. The stream ends at "data: [DONE]", which
// closes the started calls and reading goes on, or at a finish reason; a body that ends before
// either fails as cut short. An error event, or a reply past its bounds, stops the reading and
// fails.
class OpenAiReplyEvents final : public StreamEvents {
public:
    explicit OpenAiReplyEvents(host::AgentOutput& output) : m_output(output) {}

    bool on_event(const nlohmann::json& event) override;
    bool on_done() override;
    // Every text delta so far: the reply of a cancelled request.
    const std::string& text() const { return m_state.text; }
    // The reply once the body ended.
    Result<ModelReply> finish();

private:
    bool apply();

    host::AgentOutput& m_output;
    OpenAiStreamState m_state;
    std::vector<OpenAiStreamEvent> m_events;  // one line's, kept for its capacity
    std::optional<Error> m_failure;
    bool m_done_seen = false;
};

}  // namespace quorvane::agent
