#include "privileged/aside_functions.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/aside_question.h"
#include "privileged/llm_functions.h"

namespace quorvane::privileged {

namespace {

// An answer that is complete at once: appended behind what was not collected yet, then finished.
// It claims the output first, so a question still streaming writes nothing after it.
void answer_at_once(host::AgentOutput& output, std::string_view text, std::optional<uint64_t> ticket = std::nullopt) {
    if (!ticket) ticket = output.claim();
    output.append_as(*ticket, std::string(text));
    output.finish_as(*ticket);
}

}  // namespace

void llm_btw_send(PrivilegedCall& call, int32_t ptr, int32_t len) {
    auto memory = call.memory();
    if (!memory) return;
    std::string question = read_guest_string(memory, ptr, len);
    host::AgentHandle* agent = call.host.agent.get();
    if (agent == nullptr) return;
    // The key of the service that answers: OpenAI's or Anthropic's, as the provider table says.
    const bool openai = agent::aside_service(call.host.llm_provider).key == agent::KeySlot::OpenAi;
    std::string key = host::clone_locked_string(*(openai ? agent->aside_openai_key : agent->aside_key));
    if (key.empty()) return answer_at_once(*agent->aside_output, no_aside_key_text);
    const uint64_t ticket = agent->aside_output->restart();
    if (!agent->start_aside) return answer_at_once(*agent->aside_output, aside_unavailable_text, ticket);
    agent->start_aside({call.host.llm_provider, std::move(key), std::move(question), agent->aside_output, ticket});
}

int32_t llm_btw_poll(PrivilegedCall& call) {
    auto* agent = call.host.agent.get();
    return agent != nullptr ? agent->aside_output->poll() : 0;
}

int64_t llm_btw_result(PrivilegedCall& call) {
    auto* agent = call.host.agent.get();
    return take_output_text(call, agent != nullptr ? agent->aside_output.get() : nullptr);
}

}  // namespace quorvane::privileged
