#include "agent/http_backend.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "agent/agent_state.h"
#include "agent/anthropic_stream.h"
#include "agent/json_fields.h"
#include "agent/json_text.h"
#include "agent/openai_messages.h"
#include "agent/openai_stream.h"
#include "agent/stream_lines.h"
#include "agent/system_prompt.h"
#include "agent/tool_catalog.h"
#include "build_settings.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;
constexpr std::string_view log_target = "runtime::llm";
// An endpoint or model named in a log line is cut to this.
constexpr size_t max_logged_name_bytes = 200;
// How often a retry wait looks at the cancel flag.
constexpr std::chrono::milliseconds retry_wait_step{50};

std::vector<uint8_t> body_of(const json& body) {
    const std::string text = compact_json(body);
    return {text.begin(), text.end()};
}

// The catalog as function tools; a member a catalog entry lacks is sent as null.
json openai_tools(const json& catalog) {
    json tools = json::array();
    for (const json& tool : catalog) {
        auto member = [&](std::string_view key) {
            const json* found = find_member(tool, key);
            return found ? *found : json(nullptr);
        };
        tools.push_back({{"type", "function"},
                         {"function",
                          {{"name", member("name")},
                           {"description", member("description")},
                           {"parameters", member("input_schema")}}}});
    }
    return tools;
}

host::HttpRequest anthropic_request(const AgentState& state, const RequestParts& parts) {
    host::HttpRequest request;
    request.method = host::HttpMethod::Post;
    request.url = state.endpoints.anthropic + "/v1/messages";
    request.headers = {{"x-api-key", state.anthropic_key},
                       {"anthropic-version", "2023-06-01"},
                       {"content-type", "application/json"}};
    request.body = body_of({{"max_tokens", anthropic_max_tokens},
                            {"messages", json(state.history)},
                            {"model", state.resolved_model},
                            {"stream", true},
                            {"system", parts.system_prompt},
                            {"tools", parts.tools}});
    return request;
}

host::HttpRequest openai_request(const AgentState& state, const RequestParts& parts) {
    host::HttpRequest request;
    request.method = host::HttpMethod::Post;
    const std::string* key = nullptr;
    switch (state.provider.kind) {
        case ProviderKind::OpenAi:
            request.url = state.endpoints.openai + "/v1/chat/completions";
            key = &state.openai_key;
            break;
        case ProviderKind::Gemini:
            request.url = state.endpoints.gemini + "/v1beta/openai/chat/completions";
            key = &state.gemini_key;
            break;
        case ProviderKind::OpenRouter:
            request.url = state.endpoints.openrouter + "/api/v1/chat/completions";
            key = &state.openrouter_key;
            break;
        default: request.url = custom_chat_endpoint(state.provider.url); break;
    }
    request.headers = {{"Content-Type", "application/json"}};
    // An empty key is still sent: the service then names the missing key itself.
    if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
    if (state.provider.kind == ProviderKind::OpenRouter) {
        request.headers.emplace_back("HTTP-Referer", std::string(platform_site_url));
        request.headers.emplace_back("X-Title", "Quorvane");
    }
    json body = {{"max_tokens", anthropic_max_tokens},
                 {"messages", to_openai_messages(state.history, parts.system_prompt)},
                 {"model", state.resolved_model},
                 {"stream", true}};
    if (!parts.tools.empty()) body["tools"] = openai_tools(parts.tools);
    request.body = body_of(body);
    return request;
}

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
    return wire_format(state.provider) == WireFormat::Anthropic ? anthropic_request(state, parts)
                                                                : openai_request(state, parts);
}

namespace {

Result<ModelReply> attempt(AgentState& state, host::AgentOutput& output, const RequestParts& parts,
                           const host::StreamLimits& limits) {
    const host::HttpRequest request = model_request(state, parts);
    if (!state.http_client.ok()) return state.http_client.error();
    ReplyReader reader(wire_format(state.provider), output, *state.cells.cancel);
    Result<host::StreamEnd> end = (*state.http_client)->stream(request, limits, reader, state.cells.cancel.get());
    log::debug(log_target, "model request: provider={} endpoint={} model={} request_bytes={} status={} response_bytes={}",
               state.provider.kind == ProviderKind::Custom ? "custom" : llm_provider_to_string(state.provider),
               core::loggable_text(request.url, max_logged_name_bytes, core::CutMark::Ellipsis),
               core::loggable_text(state.resolved_model, max_logged_name_bytes, core::CutMark::Ellipsis),
               request.body.size(), reader.status(), reader.received());
    return reader.finish(std::move(end));
}

// Waits `delay` unless cancel comes first; false when it did.
bool wait_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>& cancel) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (cancel.load()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            retry_wait_step, until - std::chrono::steady_clock::now()));
    }
    return !cancel.load();
}

}  // namespace

WireFormat wire_format(const LlmProvider& provider) {
    return provider.kind == ProviderKind::Anthropic ? WireFormat::Anthropic : WireFormat::OpenAi;
}

std::string custom_chat_endpoint(std::string_view base_url) {
    std::string_view base = base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.size() >= 3 && base.ends_with("/v1")) base.remove_suffix(3);
    return fmt::format("{}/v1/chat/completions", base);
}

RequestParts agent_request_parts(const AgentState& state) {
    return {agent_system_prompt(state.active_target, state.mods_dir), build_tool_catalog()};
}

Result<ModelReply> call_api_streaming(AgentState& state, host::AgentOutput& output, const RequestPartsSource& parts,
                                      const host::StreamLimits& limits) {
    for (int n = 0;; ++n) {
        Result<ModelReply> reply = attempt(state, output, parts(state), limits);
        if (reply.ok() || n + 1 >= max_api_attempts || !is_transient_error(reply.error())) return reply;
        const auto delay = std::chrono::milliseconds(api_retry_base_delay_ms << n);
        output.append(fmt::format("\n[transient error, retrying in {}ms: {}]\n", delay.count(), reply.error().message()));
        if (!wait_unless_cancelled(delay, *state.cells.cancel)) return Error("Cancelled during retry wait");
    }
}

}  // namespace quorvane::agent
