#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/event_stream.h"
#include "agent/model_reply.h"
#include "core/result.h"
#include "host/agent_handle.h"

// Turns the events of a streamed Anthropic Messages reply into the agent's reply: text is
// streamed to the output as it comes, each tool the model starts is announced, and the end gives
// the plain text or the content blocks. The HTTP backend feeds it the data lines; the claude
// program's backend the events of its JSON lines.
namespace quorvane::agent {

// The tool call being streamed: its input is JSON text gathered from the pieces.
struct PendingToolUse {
    std::string id;
    std::string name;
    std::string input;
    core::JsonValueCounter input_values;
};

// One model request's decoding state; starts empty.
struct AnthropicStreamState {
    std::string text;                               // every text delta so far, in order
    nlohmann::json blocks = nlohmann::json::array();  // closed blocks, in the order they ended
    std::optional<PendingToolUse> pending;
    bool tool_use_seen = false;
    // Once it is exceeded, events change nothing more and the caller fails the reply with it.
    ReplyBudget budget;
};

// A tool's input nested deeper than this runs the tool without arguments, as input that is not
// JSON does: the record holding it is saved and sent again, and every step over it recurses that
// deep; a session file deeper than 256 levels no longer reads back.
constexpr size_t max_tool_input_nesting = 64;

// A tool's streamed input text as the arguments it runs with: an object, array or value; an
// empty object when the text is not JSON or nests deeper than max_tool_input_nesting.
nlohmann::json tool_input(std::string_view text);

// Applies one event; never fails. Unknown events and members of the wrong kind are skipped. What
// the blocks hold is counted in the state's budget; past it, nothing more is taken.
void handle_stream_event(AnthropicStreamState& state, const nlohmann::json& event, host::AgentOutput& output);

// The reply once the stream ended: Blocks when the model used a tool, else Text. A tool whose
// stop never came is closed first.
ModelReply finish_stream(AnthropicStreamState&& state);

// A streamed Messages reply as the event stream reader hands it over, one data line at a time:
// the events go to handle_stream_event. The stream ends at "message_stop" or "data: [DONE]"
// (which stops the reading); a body that ends before either fails with the message of an error
// event the stream sent, else as cut short. A reply past its bounds stops the reading and fails.
class AnthropicReplyEvents final : public StreamEvents {
public:
    explicit AnthropicReplyEvents(host::AgentOutput& output) : m_output(output) {}

    bool on_event(const nlohmann::json& event) override;
    bool on_done() override;
    // Every text delta so far: the reply of a cancelled request.
    const std::string& text() const { return m_state.text; }
    // The reply once the body ended.
    Result<ModelReply> finish();

private:
    host::AgentOutput& m_output;
    AnthropicStreamState m_state;
    std::optional<std::string> m_stream_error;  // an error event's message
    bool m_end_seen = false;
};

// The message of an error object: "/error/message", else "message", else the "error" member as
// JSON text, each unwrapped by json_error_text; "Unknown error" without any.
std::string api_error_message(const nlohmann::json& value);

// A message that may itself be JSON holding the real one, unwrapped; blanks trimmed; an empty
// one is "Unknown error".
std::string json_error_text(std::string_view text);

}  // namespace quorvane::agent
