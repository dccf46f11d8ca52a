#pragma once
#include <atomic>
#include <variant>

#include "agent/anthropic_stream.h"
#include "agent/chat_request.h"
#include "agent/event_stream.h"
#include "agent/model_reply.h"
#include "agent/openai_stream.h"
#include "core/result.h"
#include "host/agent_handle.h"
#include "host/http_client.h"

// The reading of one streamed model answer, whichever wire API it speaks.
namespace quorvane::agent {

// One attempt's answer as it streams: the event stream reader with the wire API's events. Its
// reader is the sink of the transfer.
class ModelReplyStream {
public:
    ModelReplyStream(WireFormat format, host::AgentOutput& output, const std::atomic<bool>& cancel);
    ModelReplyStream(const ModelReplyStream&) = delete;
    ModelReplyStream& operator=(const ModelReplyStream&) = delete;

    EventStreamReader& reader() { return m_reader; }
    // The attempt's outcome once the transfer is over: the transfer's failure; "API error: {}"
    // for an answer outside 2xx; Text with the text so far when the transfer or the reading was
    // cancelled (tool calls begun are dropped); the line that could not be read; "API error: the
    // reply is not an event stream" when no data line held JSON; else the wire API's reply.
    Result<ModelReply> finish(Result<host::StreamEnd> end);

private:
    using Events = std::variant<AnthropicReplyEvents, OpenAiReplyEvents>;
    Events m_events;
    EventStreamReader m_reader;
};

}  // namespace quorvane::agent
