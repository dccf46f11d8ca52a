/*
 * Turns the agent's state into an HTTP request and streams the model's reply, with
 * call_with_retries deciding whether a failed attempt is repeated. Each attempt asks the parts
 * source again, builds the request, lets the HTTP client feed the reply's reader, and has the
 * reply turn the stream's end into the result. The retry loop, the reply and the HTTP stream share
 * the cancel flag in the state's cells.
 */
#include "agent/http_backend.h"

#include <fmt/format.h>

#include <atomic>

#include "agent/agent_state.h"
#include "agent/chat_request.h"
#include "agent/system_prompt.h"
#include "agent/tool_catalog.h"
#include "core/log.h"
#include "core/log_escape.h"

namespace quorvane::agent {
namespace {

constexpr std::string_view log_target = "runtime::llm";
// An endpoint or model named in a log line is cut to this.
constexpr size_t max_logged_name_bytes = 200;

}  // namespace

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
    // Only the address of the tools is stored, so parts has to outlive chat, which is used up
    // before this function returns.
    chat.tools = &parts.tools;
    chat.stream = true;
    return chat_http_request(info.wire, chat);
}

namespace {

Result<ModelReply> attempt(AgentState& state, host::AgentOutput& output, const RequestParts& parts,
                           const host::StreamLimits& limits) {
    const host::HttpRequest request = model_request(state, parts);
    if (!state.http_client.ok()) return state.http_client.error();
    // Made anew for each attempt and before the stream starts, as its reader is the sink that
    // takes the status and body.
    ModelReplyStream reply(provider_info(state.provider).wire, output, *state.cells.cancel);
    EventStreamReader& reader = reply.reader();
    Result<host::StreamEnd> end = (*state.http_client)->stream(request, limits, reader, state.cells.cancel.get());
    // Logged before finish judges the outcome, so a failed stream leaves a line too; status 0
    // means that no status arrived.
    log::debug(log_target, "model request: provider={} endpoint={} model={} request_bytes={} status={} response_bytes={}",
               provider_info(state.provider).text,
               core::loggable_text(request.url, max_logged_name_bytes, core::CutMark::Ellipsis),
               core::loggable_text(state.resolved_model, max_logged_name_bytes, core::CutMark::Ellipsis),
               request.body.size(), reader.status(), reader.received());
    return reply.finish(std::move(end));
}

}  // namespace

RequestParts agent_request_parts(const AgentState& state) {
    return {agent_system_prompt(state.active_target, state.mods_dir), build_tool_catalog()};
}

Result<ModelReply> call_api_streaming(AgentState& state, host::AgentOutput& output, const RequestPartsSource& parts,
                                      const host::StreamLimits& limits) {
    // max_api_attempts counts the first try, so 4 attempts make 3 retries.
    const RetryPolicy policy{max_api_attempts - 1, "transient error"};
    return call_with_retries(policy, output, *state.cells.cancel,
                             [&] { return attempt(state, output, parts(state), limits); });
}

}  // namespace quorvane::agent
