/*
 * Turns one streamed transfer into a ModelReply. The constructor picks the events for the wire
 * format and hands them to the reader, which takes in the transfer; finish then weighs the
 * outcomes in a fixed order.
 */
#include "agent/model_reply_stream.h"

namespace quorvane::agent {

// The reader is given a reference into m_events, so m_events must stay declared before m_reader.
ModelReplyStream::ModelReplyStream(WireFormat format, host::AgentOutput& output, const std::atomic<bool>& cancel)
    : m_events(format == WireFormat::Anthropic ? Events(std::in_place_type<AnthropicReplyEvents>, output)
                                               : Events(std::in_place_type<OpenAiReplyEvents>, output)),
      m_reader(std::visit([](auto& wire) -> StreamEvents& { return wire; }, m_events), cancel) {}

Result<ModelReply> ModelReplyStream::finish(Result<host::StreamEnd> end) {
    if (!end.ok()) return std::move(end).error();
    const bool stopped = *end == host::StreamEnd::Stopped;
    if (!stopped && !m_reader.succeeded()) return api_error_of_body(m_reader.error_body());
    if (*end == host::StreamEnd::Complete) m_reader.end_of_body();
    // Tested before failure(), so a cancelled reading still yields its partial text.
    if (stopped || m_reader.cancelled())
        return std::visit([](const auto& wire) { return ModelReply::of_text(wire.text()); }, m_events);
    if (m_reader.failure()) return *m_reader.failure();
    if (!m_reader.event_seen()) return Error("API error: the reply is not an event stream");
    return std::visit([](auto& wire) { return wire.finish(); }, m_events);
}

}  // namespace quorvane::agent
