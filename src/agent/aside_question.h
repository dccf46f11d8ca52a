#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/model_ids.h"
#include "agent/provider_endpoints.h"
#include "agent/provider_table.h"
#include "core/thread.h"
#include "host/agent_handle.h"
#include "host/http_client.h"

// Aside questions: a short question beside the conversation, answered by one streamed request of
// its own, without the record, tools or session, on a thread of its own, into the handle's aside
// output. The provider table names the service that answers (OpenAI for the provider openai,
// Anthropic for every other one); the question carries that service's key.
namespace quorvane::agent {

constexpr std::string_view aside_system_text =
    "Answer concisely. You are a helpful assistant answering a quick aside question.";
constexpr std::string_view aside_anthropic_model = model_id::claude_sonnet;
constexpr std::string_view aside_openai_model = model_id::gpt_4o_mini;
constexpr int aside_max_tokens = 1024;

struct AsideLimits {
    std::chrono::milliseconds head_timeout{30'000};  // from the start to the response head
    std::chrono::milliseconds idle_timeout{30'000};  // each wait for more of the body
};

// The provider whose service answers the aside questions asked while `provider` is chosen.
const ProviderInfo& aside_service(const LlmProvider& provider);

// The question's request in the answering service's wire form.
host::HttpRequest aside_request(const host::AsideRequest& question, const ProviderEndpoints& endpoints);

// Asks one question on the calling thread and streams the answer into question.output under its
// ticket, one chunk per non-empty delta, then finishes it. A client failure (no connection, a
// stall) answers "Error: {}\n", a status outside 2xx "Error: API error: {message}\n"; a line that
// is not UTF-8, too long or nested too deep ends the answer there. `stop` ends it quietly within a
// tenth of a second.
void run_aside_question(const host::AsideRequest& question, const host::HttpClientSetup& client,
                        const ProviderEndpoints& endpoints, const AsideLimits& limits, const std::atomic<bool>& stop);

// The threads of the aside questions. Each question runs on a thread of its own,
// "quorvane-aside"; starting one stops the one before it, which then ends within a second and
// writes nothing more, and each thread joins its predecessor once its own question has ended.
class AsideQuestions {
public:
    AsideQuestions(host::HttpClientSetup client, ProviderEndpoints endpoints, AsideLimits limits);
    ~AsideQuestions();  // stop_all
    AsideQuestions(const AsideQuestions&) = delete;
    AsideQuestions& operator=(const AsideQuestions&) = delete;

    // Frame thread; returns at once. A question that cannot start answers "Error: {}\n".
    void start(host::AsideRequest question);
    // Stops the running question and joins every thread; later questions are refused.
    void stop_all();

private:
    host::HttpClientSetup m_client;
    ProviderEndpoints m_endpoints;
    AsideLimits m_limits;
    std::mutex m_mutex;
    std::shared_ptr<std::atomic<bool>> m_stop_last;  // guarded by m_mutex
    std::shared_ptr<core::Thread> m_last;            // guarded by m_mutex
    bool m_closed = false;                           // guarded by m_mutex
};

// The handle's starter over `questions`.
host::AsideStarter aside_starter(std::shared_ptr<AsideQuestions> questions);

}  // namespace quorvane::agent
