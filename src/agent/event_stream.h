#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/anthropic_stream.h"
#include "agent/chat_request.h"
#include "agent/model_reply.h"
#include "agent/openai_stream.h"
#include "agent/stream_lines.h"
#include "core/result.h"
#include "host/agent_handle.h"

// The body of a streamed model reply, decoded as its pieces arrive, apart from the request that
// fetched it: the HTTP backend feeds it, and so does the stream fuzzer.
namespace quorvane::agent {

// A data line nested deeper than this fails the reply: events are a few levels deep, and an
// error event's member is written out again as text, which recurses that deep.
constexpr size_t max_event_nesting = 64;

// One attempt's event stream, decoded as its pieces arrive: data lines ("data: " and JSON) go to
// the format's decoder, other lines are skipped. Anthropic's stream ends at "message_stop" or
// "[DONE]", an OpenAI-compatible one at "[DONE]" or a finish reason; a body that ends before it
// fails, so a tool call whose input was cut off never runs. A reply past its bounds
// (max_reply_values, max_reply_block_bytes) fails as soon as the line that passes them is read.
class EventStreamDecoder {
public:
    EventStreamDecoder(WireFormat format, host::AgentOutput& output, const std::atomic<bool>& cancel)
        : m_format(format), m_output(output), m_cancel(cancel) {}

    // The next piece of the body; false when reading should stop (Anthropic's "[DONE]", a cancel
    // seen before a line, a failure).
    bool push(std::string_view piece);
    // The reply once reading stopped. `body_ended`: the whole body arrived, so a last line without
    // "\n" still counts. `stopped`: the transfer was cancelled. A cancel gives Text with the text
    // so far and drops the tool calls begun.
    Result<ModelReply> finish(bool body_ended, bool stopped);

private:
    bool take_line(std::string_view line);
    bool apply(std::vector<OpenAiStreamEvent> events);
    bool over_budget(const ReplyBudget& budget);

    WireFormat m_format;
    host::AgentOutput& m_output;
    const std::atomic<bool>& m_cancel;
    StreamLines m_lines{max_stream_line_bytes, Utf8Check::ByCaller};
    AnthropicStreamState m_anthropic;
    OpenAiStreamState m_openai;
    std::optional<Error> m_failure;
    std::optional<std::string> m_stream_error;  // an Anthropic error event's message
    bool m_cancelled = false;
    bool m_stopped_reading = false;
    bool m_event_seen = false;  // a data line held JSON
    bool m_end_seen = false;    // the format's end marker came
};

}  // namespace quorvane::agent
