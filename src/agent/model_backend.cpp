#include "agent/model_backend.h"

namespace quorvane::agent {
namespace {

class BuiltInBackend final : public ModelBackend {
public:
    Result<ModelReply> call_api(AgentState&, host::AgentOutput&) override {
        return Error("HTTP backends are not available yet");
    }
    Result<ModelReply> call_cli(AgentState&, const std::string&, host::AgentOutput&) override {
        return Error("command-line agents are not available yet");
    }
};

}  // namespace

std::shared_ptr<ModelBackend> built_in_model_backend() { return std::make_shared<BuiltInBackend>(); }

}  // namespace quorvane::agent
