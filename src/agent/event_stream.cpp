/*
 * Sorts an answer by its status, which must arrive before the body: while m_status is 0, bytes are
 * kept as an error body. A 2xx body is cut by m_lines, and take_line turns its data lines into
 * StreamEvents calls. m_stopped_reading records the first stop, so no line is taken after it, not
 * even the leftover one in end_of_body.
 */
#include "agent/event_stream.h"

#include "agent/json_fields.h"
#include "core/json_depth.h"
#include "core/utf8.h"

namespace quorvane::agent {

using nlohmann::json;

namespace {

constexpr std::string_view data_prefix = "data: ";
constexpr std::string_view done_line = "data: [DONE]";

}  // namespace

bool EventStreamReader::on_status(uint16_t status) {
    m_status = status;
    return true;
}

bool EventStreamReader::on_body(std::string_view bytes) {
    m_received += bytes.size();
    if (!succeeded()) {
        // One byte past the cap is kept until the cut: it tells whether the cap splits a character.
        const size_t room = max_error_body_bytes + 1 - m_error_body.size();
        // The kept body never exceeds the cap between calls, so room is at least 1 and the
        // subtraction cannot wrap.
        m_error_body.append(bytes.substr(0, room));
        if (m_error_body.size() <= max_error_body_bytes) return true;
        m_error_body.resize(core::utf8_prefix(m_error_body, max_error_body_bytes).size());
        return false;
    }
    if (m_stopped_reading) return false;
    m_lines.push(bytes);
    for (;;) {
        auto line = m_lines.next();
        if (!line.ok()) m_failure = std::move(line).error();
        else if (!*line) return true;
        else if (take_line(**line)) continue;
        m_stopped_reading = true;
        return false;
    }
}

void EventStreamReader::end_of_body() {
    if (!succeeded() || m_stopped_reading) return;
    m_stopped_reading = true;
    auto line = m_lines.last();
    if (!line.ok()) m_failure = std::move(line).error();
    else if (*line) take_line(**line);
}

bool EventStreamReader::take_line(std::string_view line) {
    if (m_cancel.load()) {
        m_cancelled = true;
        return false;
    }
    const bool data = line.starts_with(data_prefix) && line != done_line;
    // The raw text is measured before parsing, so 65 nested arrays fail here and no value is built
    // from them.
    if (data && !core::json_nesting_within(line.substr(data_prefix.size()), max_event_nesting)) {
        m_failure = Error::msg("body: an event of the reply is nested deeper than {} levels", max_event_nesting);
        return false;
    }
    const json value =
        data ? json::parse(line.substr(data_prefix.size()), nullptr, /*allow_exceptions=*/false) : json(json::value_t::discarded);
    // Discarded covers both a line without data and data that is not JSON; a JSON null is not
    // discarded and still counts as an event.
    if (!value.is_discarded()) {
        m_event_seen = true;
        return m_events.on_event(value);
    }
    // JSON that parsed is UTF-8 already; every other line is checked here.
    if (!core::is_valid_utf8(line)) {
        m_failure = invalid_utf8_line();
        return false;
    }
    return line == done_line ? m_events.on_done() : true;
}

Error api_error_of_body(std::string_view body) {
    const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    const json* error = parsed.is_object() ? find_member(parsed, "error") : nullptr;
    const json* message = error ? find_member(*error, "message") : nullptr;
    // A body of {"error":{"message":"busy"}} gives "API error: busy"; an HTML page or cut-off JSON
    // does not parse and is quoted whole.
    if (message && message->is_string()) return Error::msg("API error: {}", message->get_ref<const std::string&>());
    return Error::msg("API error: {}", core::sanitize_utf8(body));
}

Error reply_cut_short() { return Error("body: unexpected end of stream: the reply stopped early"); }

}  // namespace quorvane::agent
