#include "agent/http_backend.h"

#include <fmt/format.h>

#include <atomic>

#include "agent/agent_state.h"
#include "agent/anthropic_stream.h"
#include "agent/chat_request.h"
#include "agent/json_fields.h"
#include "agent/openai_stream.h"
#include "agent/stream_lines.h"
#include "agent/system_prompt.h"
#include "agent/tool_catalog.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;
constexpr std::string_view log_target = "runtime::llm";
// An endpoint or model named in a log line is cut to this.
constexpr size_t max_logged_name_bytes = 200;

// Reads one attempt's answer as it streams: an error body whole (to its cap), an event stream
// through the decoder.
class ReplyReader final : public host::StreamSink {
public:
    ReplyReader(WireFormat format, host::AgentOutput& output, const std::atomic<bool>& cancel)
        : m_decoder(format, output, cancel) {}

    bool on_status(uint16_t status) override {
        m_status = status;
        return true;
    }

    bool on_body(std::string_view bytes) override {
        m_received += bytes.size();
        if (succeeded()) return m_decoder.push(bytes);
        // One byte past the cap is kept until the cut: it tells whether the cap splits a character.
        const size_t room = max_error_body_bytes + 1 - m_error_body.size();
        m_error_body.append(bytes.substr(0, room));
        if (m_error_body.size() <= max_error_body_bytes) return true;
        m_error_body.resize(core::utf8_prefix(m_error_body, max_error_body_bytes).size());
        return false;
    }

    // The attempt's outcome once the transfer is over.
    Result<ModelReply> finish(Result<host::StreamEnd> end) {
        if (!end.ok()) return std::move(end).error();
        const bool stopped = *end == host::StreamEnd::Stopped;
        if (!stopped && !succeeded()) return api_error_of_body(m_error_body);
        return m_decoder.finish(*end == host::StreamEnd::Complete, stopped);
    }

    uint16_t status() const { return m_status; }
    uint64_t received() const { return m_received; }

private:
    bool succeeded() const { return m_status >= 200 && m_status <= 299; }

    EventStreamDecoder m_decoder;
    uint16_t m_status = 0;
    uint64_t m_received = 0;
    std::string m_error_body;
};

}  // namespace

Error api_error_of_body(std::string_view body) {
    const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    const json* error = parsed.is_object() ? find_member(parsed, "error") : nullptr;
    const json* message = error ? find_member(*error, "message") : nullptr;
    if (message && message->is_string()) return Error::msg("API error: {}", message->get_ref<const std::string&>());
    return Error::msg("API error: {}", core::sanitize_utf8(body));
}

host::HttpRequest model_request(const AgentState& state, const RequestParts& parts) {
    const ProviderInfo& info = provider_info(state.provider);
    ChatRequest chat;
    chat.url = provider_endpoint(state.provider, state.endpoints);
    // An empty key is still sent: the service then names the missing key itself.
    if (const std::string* key = state.key(info.key)) chat.key = *key;
    for (const StaticHeader& header : info.extra_headers) chat.extra_headers.emplace_back(header.name, header.value);
    chat.model = state.resolved_model;
    chat.max_tokens = anthropic_max_tokens;
    chat.messages = state.history;
    chat.system = parts.system_prompt;
    chat.tools = &parts.tools;
    chat.stream = true;
    return chat_http_request(info.wire, chat);
}

namespace {

Result<ModelReply> attempt(AgentState& state, host::AgentOutput& output, const RequestParts& parts,
                           const host::StreamLimits& limits) {
    const host::HttpRequest request = model_request(state, parts);
    if (!state.http_client.ok()) return state.http_client.error();
    ReplyReader reader(provider_info(state.provider).wire, output, *state.cells.cancel);
    Result<host::StreamEnd> end = (*state.http_client)->stream(request, limits, reader, state.cells.cancel.get());
    log::debug(log_target, "model request: provider={} endpoint={} model={} request_bytes={} status={} response_bytes={}",
               provider_info(state.provider).text,
               core::loggable_text(request.url, max_logged_name_bytes, core::CutMark::Ellipsis),
               core::loggable_text(state.resolved_model, max_logged_name_bytes, core::CutMark::Ellipsis),
               request.body.size(), reader.status(), reader.received());
    return reader.finish(std::move(end));
}

}  // namespace

RequestParts agent_request_parts(const AgentState& state) {
    return {agent_system_prompt(state.active_target, state.mods_dir), build_tool_catalog()};
}

Result<ModelReply> call_api_streaming(AgentState& state, host::AgentOutput& output, const RequestPartsSource& parts,
                                      const host::StreamLimits& limits) {
    const RetryPolicy policy{max_api_attempts - 1, "transient error"};
    return call_with_retries(policy, output, *state.cells.cancel,
                             [&] { return attempt(state, output, parts(state), limits); });
}

}  // namespace quorvane::agent
