#pragma once
#include <memory>
#include <string>

#include "agent/model_reply.h"
#include "core/result.h"
#include "host/agent_handle.h"

// How a turn asks the model for its next reply. The worker holds one for its whole life; tests
// bring a scripted one.
namespace quorvane::agent {

struct AgentState;

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // One request to an HTTP provider with the whole record; retries transient failures itself.
    virtual Result<ModelReply> call_api(AgentState& state, host::AgentOutput& output) = 0;
    // One run of the provider's coding-agent program with `prompt`; the turn retries it.
    virtual Result<ModelReply> call_cli(AgentState& state, const std::string& prompt, host::AgentOutput& output) = 0;
};

// The backends this build has. Both stream the reply's text into `output` as it arrives; all of
// it runs on the agent's worker.
std::shared_ptr<ModelBackend> built_in_model_backend();

}  // namespace quorvane::agent
