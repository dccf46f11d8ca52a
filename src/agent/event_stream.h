#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/stream_lines.h"
#include "core/result.h"
#include "host/http_client.h"

// The one reader of a streamed model answer, whoever asked: a turn's request or an aside
// question. It reads the status and the body as they arrive; what the data lines mean is the
// wire API's, told to it through StreamEvents.
namespace quorvane::agent {

// What an error answer's body is read to; the rest is cut at a character boundary.
constexpr size_t max_error_body_bytes = 1024 * 1024;
// A data line nested deeper than this ends the reading: events are a few levels deep, and an
// error event's member is written out again as text, which recurses that deep.
constexpr size_t max_event_nesting = 64;

// What one wire API makes of the data lines of its event stream. Each call returns false when
// reading should stop there.
class StreamEvents {
public:
    // A data line's value ("data: " and JSON).
    virtual bool on_event(const nlohmann::json& event) = 0;
    // The line "data: [DONE]".
    virtual bool on_done() = 0;

protected:
    ~StreamEvents() = default;
};

// One streamed answer, read as it arrives. An answer outside 2xx keeps its body, to
// max_error_body_bytes cut at a character boundary. A 2xx answer's body is cut into lines and its
// data lines go to `events`; every other line (blank, "event:", a comment, "data:" without its
// blank, data that is not JSON) is skipped. Reading stops when `events` says so, at a cancel seen
// before a line, and at a line that cannot be read: longer than max_stream_line_bytes, not UTF-8,
// or nested deeper than max_event_nesting.
class EventStreamReader final : public host::StreamSink {
public:
    EventStreamReader(StreamEvents& events, const std::atomic<bool>& cancel) : m_events(events), m_cancel(cancel) {}

    bool on_status(uint16_t status) override;
    bool on_body(std::string_view bytes) override;
    // After a body that arrived whole: its last line, when it had no "\n".
    void end_of_body();

    uint16_t status() const { return m_status; }
    bool succeeded() const { return m_status >= 200 && m_status <= 299; }
    uint64_t received() const { return m_received; }
    const std::string& error_body() const { return m_error_body; }
    // The cancel flag stopped the reading.
    bool cancelled() const { return m_cancelled; }
    // The line that could not be read.
    const std::optional<Error>& failure() const { return m_failure; }
    // A data line held JSON.
    bool event_seen() const { return m_event_seen; }

private:
    // False ends the reading.
    bool take_line(std::string_view line);

    StreamEvents& m_events;
    const std::atomic<bool>& m_cancel;
    StreamLines m_lines{max_stream_line_bytes, Utf8Check::ByCaller};
    uint16_t m_status = 0;
    uint64_t m_received = 0;
    std::string m_error_body;
    std::optional<Error> m_failure;
    bool m_cancelled = false;
    bool m_stopped_reading = false;
    bool m_event_seen = false;
};

// The failure of an answer outside 2xx: "API error: " and the JSON error's message, else the
// whole body (invalid UTF-8 replaced).
Error api_error_of_body(std::string_view body);

// A model's reply whose body ended before its wire API's end marker: a tool call whose input was
// cut off never runs.
Error reply_cut_short();

}  // namespace quorvane::agent
