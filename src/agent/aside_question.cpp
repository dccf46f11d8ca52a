/*
 * Sends a question as a single streamed request and passes each piece of the answer to the
 * question's output under its ticket. Starting a question gives it a thread and a stop flag of its
 * own, after raising the flag of the one before; the threads form a chain in which each joins its
 * predecessor, so stop_all needs to join only the newest. Failures are written as answer text, and
 * the ticket is finished on each path, refused starts included.
 */
#include "agent/aside_question.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "agent/anthropic_api.h"
#include "agent/chat_request.h"
#include "agent/event_stream.h"
#include "agent/openai_api.h"
#include "core/log.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;
constexpr std::string_view log_target = "runtime::llm";

// The answer's events: every delta of either form is one chunk of the question's output,
// whichever service answers; "data: [DONE]" ends it.
class AsideAnswer final : public StreamEvents {
public:
    // Keeps a reference only, so the question must outlive the reader that uses this.
    explicit AsideAnswer(const host::AsideRequest& question) : m_question(question) {}

    bool on_event(const json& event) override {
        // Both forms are tried on each event, so the answer's wire format need not be known here;
        // a null or empty text adds no chunk.
        for (const std::string* text : {anthropic_delta_text(event), openai_delta_text(event)})
            if (text && !text->empty()) m_question.output->append_as(m_question.ticket, *text);
        return true;
    }
    bool on_done() override { return false; }

private:
    const host::AsideRequest& m_question;
};

void answer(const host::AsideRequest& question, std::string text) {
    question.output->append_as(question.ticket, std::move(text));
}

}  // namespace

// Two lookups: the chosen provider's row names its aside provider, and that one's own row is
// returned.
const ProviderInfo& aside_service(const LlmProvider& provider) { return provider_info(provider_info(provider).aside); }

host::HttpRequest aside_request(const host::AsideRequest& question, const ProviderEndpoints& endpoints) {
    const ProviderInfo& service = aside_service(question.provider);
    const json message = {{"role", "user"}, {"content", question.question}};
    ChatRequest chat;
    chat.form = RequestForm::Aside;
    chat.url = provider_endpoint({service.kind, {}}, endpoints);
    chat.key = question.api_key;
    chat.model = service.wire == WireFormat::OpenAi ? aside_openai_model : aside_anthropic_model;
    chat.max_tokens = aside_max_tokens;
    // The span points at the local message, so the request has to be built before this function
    // returns.
    chat.messages = std::span(&message, 1);
    chat.system = aside_system_text;
    chat.stream = true;
    return chat_http_request(service.wire, chat);
}

void run_aside_question(const host::AsideRequest& question, const host::HttpClientSetup& setup,
                        const ProviderEndpoints& endpoints, const AsideLimits& limits, const std::atomic<bool>& stop) {
    auto client = host::HttpClient::create(setup);
    if (!client) {
        answer(question, fmt::format("Error: {}\n", client.error().message()));
        question.output->finish_as(question.ticket);
        return;
    }
    host::StreamLimits stream_limits;
    stream_limits.head_timeout = limits.head_timeout;
    stream_limits.idle_timeout = limits.idle_timeout;
    AsideAnswer events(question);
    // A line that cannot be read (not UTF-8, too long, nested too deep) ends the answer there.
    EventStreamReader reader(events, stop);
    Result<host::StreamEnd> end = (*client)->stream(aside_request(question, endpoints), stream_limits, reader, &stop);
    if (!end) {
        log::debug(log_target, "aside question failed: {}", end.error().to_string());
        answer(question, fmt::format("Error: {}\n", end.error().message()));
    } else if (*end != host::StreamEnd::Stopped && !reader.succeeded()) {
        // A stream that was stopped is not an error, whatever the reader has seen so far, and adds
        // no text.
        answer(question, fmt::format("Error: {}\n", api_error_of_body(reader.error_body()).message()));
    } else if (*end == host::StreamEnd::Complete) {
        reader.end_of_body();
    }
    question.output->finish_as(question.ticket);
}

namespace {

// The body of an aside question's thread: asks it, then joins the thread of the question before
// it, which was told to stop when this one started.
void aside_thread_main(const host::AsideRequest& request, const host::HttpClientSetup& client,
                       const ProviderEndpoints& endpoints, const AsideLimits& limits, const std::atomic<bool>& stop,
                       std::shared_ptr<core::Thread> previous) {
    run_aside_question(request, client, endpoints, limits, stop);
    // Joined only after its own question, so a slow predecessor does not hold up the new answer or
    // the caller of start.
    if (previous && previous->joinable()) previous->join();
}

}  // namespace

AsideQuestions::AsideQuestions(host::HttpClientSetup client, ProviderEndpoints endpoints, AsideLimits limits)
    : m_client(std::move(client)), m_endpoints(std::move(endpoints)), m_limits(limits) {}

AsideQuestions::~AsideQuestions() { stop_all(); }

void AsideQuestions::start(host::AsideRequest question) {
    std::optional<Error> refused;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            refused = Error("the agent is stopping");
        } else {
            // Raised before the new thread exists, so the earlier question is told to stop even
            // when the spawn below fails.
            if (m_stop_last) m_stop_last->store(true);
            auto stop = std::make_shared<std::atomic<bool>>(false);
            std::shared_ptr<core::Thread> previous = m_last;
            // The question is copied since a failed spawn still needs it below. The thread also
            // uses this object's members, which the destructor keeps valid by joining before they
            // go.
            auto thread = core::spawn_thread("quorvane-aside", [this, question, stop, previous]() mutable {
                aside_thread_main(question, m_client, m_endpoints, m_limits, *stop, std::move(previous));
            });
            if (thread) {
                m_last = std::make_shared<core::Thread>(std::move(thread).value());
                m_stop_last = std::move(stop);
            } else {
                // The previous thread stays the one to join.
                refused = thread.error();
            }
        }
    }
    if (!refused) return;
    log::warn(log_target, "aside question not started: {}", refused->to_string());
    answer(question, fmt::format("Error: {}\n", refused->message()));
    question.output->finish_as(question.ticket);
}

// Closing under the lock that start takes means no thread can be added afterwards. The join waits
// outside the lock, and a second call finds m_last empty and has nothing to join.
void AsideQuestions::stop_all() {
    std::shared_ptr<core::Thread> last;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        if (m_stop_last) m_stop_last->store(true);
        last = std::move(m_last);
    }
    // Each thread joins the one before it, so joining the last joins them all.
    if (last && last->joinable()) last->join();
}

// The returned function shares ownership, so the questions object lives at least as long as the
// starter.
host::AsideStarter aside_starter(std::shared_ptr<AsideQuestions> questions) {
    return [questions = std::move(questions)](host::AsideRequest question) { questions->start(std::move(question)); };
}

}  // namespace quorvane::agent
