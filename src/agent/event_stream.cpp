#include "agent/event_stream.h"

#include "agent/json_fields.h"
#include "core/json_depth.h"
#include "core/utf8.h"

namespace quorvane::agent {

using nlohmann::json;

bool EventStreamDecoder::push(std::string_view piece) {
    if (m_stopped_reading) return false;
    m_lines.push(piece);
    for (;;) {
        auto line = m_lines.next();
        if (!line.ok()) m_failure = std::move(line).error();
        else if (!*line) return true;
        else if (take_line(**line)) continue;
        m_stopped_reading = true;
        return false;
    }
}

Result<ModelReply> EventStreamDecoder::finish(bool body_ended, bool stopped) {
    if (stopped) m_cancelled = true;
    if (body_ended && !m_stopped_reading) {
        auto line = m_lines.last();
        if (!line.ok()) m_failure = std::move(line).error();
        else if (*line) take_line(**line);
    }
    if (m_cancelled) return ModelReply::of_text(m_format == WireFormat::Anthropic ? m_anthropic.text : m_openai.text);
    if (m_failure) return *m_failure;
    if (!m_event_seen) return Error("API error: the reply is not an event stream");
    if (!m_end_seen) {
        if (m_stream_error) return Error::msg("API error: {}", *m_stream_error);
        return Error("body: unexpected end of stream: the reply stopped early");
    }
    if (m_format == WireFormat::Anthropic) return finish_stream(std::move(m_anthropic));
    return finish_openai_stream(std::move(m_openai));
}

// False ends the reading.
bool EventStreamDecoder::take_line(std::string_view line) {
    if (m_cancel.load()) {
        m_cancelled = true;
        return false;
    }
    // Blank lines, "event:" lines, comments and "data:" without its blank are all skipped alike.
    if (line.starts_with("data: ") && core::json_nesting_depth(line.substr(6)) > max_event_nesting) {
        m_failure = Error::msg("body: an event of the reply is nested deeper than {} levels", max_event_nesting);
        return false;
    }
    const json value = line.starts_with("data: ") && line != "data: [DONE]"
                           ? json::parse(line.substr(6), nullptr, /*allow_exceptions=*/false)
                           : json(json::value_t::discarded);
    if (value.is_discarded()) {
        // JSON that parsed is UTF-8 already; every other line is checked here.
        if (!core::is_valid_utf8(line)) {
            m_failure = invalid_utf8_line();
            return false;
        }
        if (line != "data: [DONE]") return true;
        m_end_seen = true;
        if (m_format == WireFormat::Anthropic) return false;
        return apply(close_started_calls(m_openai));
    }
    m_event_seen = true;
    if (m_format == WireFormat::Anthropic) {
        const std::string_view type = text_member(value, "type");
        if (type == "message_stop") m_end_seen = true;
        if (type == "error") m_stream_error = api_error_message(value);
        handle_stream_event(m_anthropic, value, m_output);
        return !over_budget(m_anthropic.budget);
    }
    if (const json* choices = find_member(value, "choices"); choices && choices->is_array())
        for (const json& choice : *choices)
            if (const json* reason = find_member(choice, "finish_reason"); reason && reason->is_string())
                m_end_seen = true;
    return apply(decode_openai_line(m_openai, value)) && !over_budget(m_openai.budget);
}

// A reply past its bounds fails at once: reading on would only take more of what is refused.
bool EventStreamDecoder::over_budget(const ReplyBudget& budget) {
    if (!budget.exceeded()) return false;
    m_failure = *budget.failure();
    return true;
}

bool EventStreamDecoder::apply(std::vector<OpenAiStreamEvent> events) {
    for (OpenAiStreamEvent& event : events) {
        if (auto applied = apply_openai_event(m_openai, std::move(event), m_output); !applied.ok()) {
            m_failure = std::move(applied).error();
            return false;
        }
    }
    return true;
}

}  // namespace quorvane::agent
