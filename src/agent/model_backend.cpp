/*
 * Passes each model request on to the streaming HTTP or command-line call and hands its result
 * back unchanged. The class holds no data, so whatever a request needs comes in through the
 * arguments.
 */
#include "agent/model_backend.h"

#include "agent/cli_backend.h"
#include "agent/http_backend.h"

namespace quorvane::agent {
namespace {

class BuiltInBackend final : public ModelBackend {
public:
    Result<ModelReply> call_api(AgentState& state, host::AgentOutput& output) override {
        return call_api_streaming(state, output, agent_request_parts);
    }
    Result<ModelReply> call_cli(AgentState& state, const std::string& prompt, host::AgentOutput& output) override {
        return call_cli_streaming(state, prompt, output);
    }
};

}  // namespace

std::shared_ptr<ModelBackend> built_in_model_backend() { return std::make_shared<BuiltInBackend>(); }

}  // namespace quorvane::agent
