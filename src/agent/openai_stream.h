#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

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

// Closes every announced call ("data: [DONE]", or the finish reason "tool_calls").
std::vector<OpenAiStreamEvent> close_started_calls(OpenAiStreamState& state);

// Applies one event: text is streamed, a start is announced as "\n-> {name} ...\n". An error
// event fails "OpenAI API error: {}", and nothing after it is used.
Result<void> apply_openai_event(OpenAiStreamState& state, OpenAiStreamEvent event, host::AgentOutput& output);

// The reply once the body ended: Blocks (the text first, then each announced call) when a call
// was announced, else Text.
ModelReply finish_openai_stream(OpenAiStreamState&& state);

}  // namespace quorvane::agent
