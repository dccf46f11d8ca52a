#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/model_reply.h"
#include "agent/model_reply_stream.h"
#include "agent/provider_endpoints.h"
#include "agent/providers.h"
#include "core/result.h"
#include "host/agent_handle.h"
#include "host/http_client.h"

// One model request of a turn to an HTTP provider: Anthropic's Messages API, or the
// OpenAI-compatible chat completions of OpenAI, Gemini, OpenRouter and a custom endpoint. The
// reply streams into the turn's output as it arrives. Runs on the agent's worker.
namespace quorvane::agent {

struct AgentState;

// Attempts per call: the first and three retries, after 500, 1000 and 2000 ms.
constexpr int max_api_attempts = 4;
constexpr int anthropic_max_tokens = 32768;

// What a request carries besides the record.
struct RequestParts {
    std::string system_prompt;
    nlohmann::json tools = nlohmann::json::array();  // the catalog: name, description, input_schema
};

// Builds the parts for a request; called again for each attempt, so a retry sends the current
// prompt.
using RequestPartsSource = std::function<RequestParts(const AgentState&)>;

// The request for the state's provider (never a command-line one) in its wire API's form, with
// the provider's key and endpoint from the provider table.
host::HttpRequest model_request(const AgentState& state, const RequestParts& parts);

// The agent's own parts: the HTTP prompt for the active target and the tool catalog.
RequestParts agent_request_parts(const AgentState& state);

// Sends the record and streams the reply: Text when the model called no tool, else Blocks.
// Transient failures (is_transient_error) are retried after a notice in the output. A cancel
// while the reply streams, or while its head or next line is awaited, ends the call with Text
// holding this attempt's text so far; during a retry wait it fails "Cancelled during retry wait".
Result<ModelReply> call_api_streaming(AgentState& state, host::AgentOutput& output, const RequestPartsSource& parts,
                                      const host::StreamLimits& limits = {});

}  // namespace quorvane::agent
