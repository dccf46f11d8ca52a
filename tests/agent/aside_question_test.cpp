/*
 * Runs aside questions against a local model server and checks the request sent, the text streamed
 * back and what is shown on failure. A question is built by restarting the shared output, which
 * gives the ticket the answer is written under; the server is scripted first, then the question
 * runs on the test's thread, through AsideQuestions or through a spawned agent. Answers and errors
 * both arrive as text in that one output, so the tests poll it for the end and drain it to
 * compare.
 */
#include "agent/aside_question.h"

#include <gtest/gtest.h>

#include "agent/model_server.h"
#include "agent/spawn_agent.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ModelServer;

// Both request bodies below spell this text out, so a change of its length stops the build here
// before those comparisons fail.
static_assert(aside_system_text.size() == 79);

// Gives one line without a line feed; the tests for a cut last line and for broken bytes rely on
// adding their own. The JSON dump escapes line breaks in the text, so it stays one line.
std::string anthropic_delta(std::string_view text) {
    return "data: " + json({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}).dump();
}
std::string openai_delta(std::string_view text) {
    return "data: " + json({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}).dump();
}

// One server stands in for every provider and one output takes every answer, so a test must drain
// an answer before it asks again.
class AsideQuestionTest : public ::testing::Test {
protected:
    // All four addresses are the same server, so the path and headers of a request are what tell
    // the providers' forms apart.
    ProviderEndpoints endpoints() const {
        return {m_server.origin(), m_server.origin(), m_server.origin(), m_server.origin()};
    }

    // Building a request already has an effect: it restarts the output, and the ticket 0 is
    // replaced by the new one. The provider must be a name that parse_llm_provider knows, since
    // its result is used unchecked.
    host::AsideRequest question(std::string provider, std::string key = "sk-test", std::string text = "what is a quad?") {
        host::AsideRequest q{*parse_llm_provider(provider), std::move(key), std::move(text), m_output, 0};
        q.ticket = m_output->restart();
        return q;
    }

    // Asks on this thread and gives the whole answer, which must be finished.
    std::string ask(const host::AsideRequest& q, const AsideLimits& limits = {}) {
        // The stop flag is never set, so the call returns when the answer ends by itself.
        run_aside_question(q, {}, endpoints(), limits, m_never);
        EXPECT_EQ(m_output->poll(), 2) << "the answer is finished";
        return host::drain_concat_strings(*m_output);
    }

    const std::atomic<bool> m_never = false;

    ModelServer m_server;
    // Begins as finished because no question is running yet; question() restarts it for each
    // request.
    std::shared_ptr<host::AgentOutput> m_output = std::make_shared<host::AgentOutput>(host::OutputStart::Finished);
};

TEST_F(AsideQuestionTest, OpenAiGetsItsOwnFormAndEveryOtherProviderAnthropics) {
    // Bodies are compared as text. The JSON library sorts object keys by default, hence
    // max_tokens, messages, model, stream, system.
    const std::string anthropic_body =
        R"({"max_tokens":1024,"messages":[{"content":"what is a quad?","role":"user"}],"model":"claude-sonnet-4-6",)"
        R"("stream":true,"system":"Answer concisely. You are a helpful assistant answering a quick aside question."})";
    const std::string openai_body =
        R"({"max_tokens":1024,"messages":[{"content":"Answer concisely. You are a helpful assistant answering a quick )"
        R"(aside question.","role":"system"},{"content":"what is a quad?","role":"user"}],"model":"gpt-4o-mini","stream":true})";
    // The custom provider names another address, yet its question must arrive at the fixture's
    // server: aside questions go by the endpoints given.
    for (const std::string provider :
         {"openai", "anthropic", "gemini", "openrouter", "claude-cli", "codex-cli", "custom:http://127.0.0.1:9/v1"}) {
        SCOPED_TRACE(provider);
        const bool openai = provider == "openai";
        m_server.script({openai ? ModelServer::events({openai_delta("A quad"), "data: [DONE]"})
                                : ModelServer::events({anthropic_delta("A quad"), R"(data: {"type":"message_stop"})"})});
        EXPECT_EQ(ask(question(provider, "sk-key-" + provider)), "A quad");

        // Requests pile up over the loop, so the last one belongs to this provider.
        const json seen = m_server.requests().back();
        EXPECT_EQ(seen["method"], "POST");
        EXPECT_EQ(seen["path"], openai ? "/v1/chat/completions" : "/v1/messages");
        const std::vector<std::string> headers =
            openai ? std::vector<std::string>{"Authorization: Bearer sk-key-openai", "content-type: application/json"}
                   : std::vector<std::string>{"x-api-key: sk-key-" + provider, "content-type: application/json",
                                              "anthropic-version: 2023-06-01"};
        // The whole list is compared, so a key sent under a second header name fails the test as
        // well.
        EXPECT_EQ(ModelServer::own_headers(seen), headers);
        EXPECT_EQ(seen["body"], openai ? openai_body : anthropic_body);
    }
}

TEST_F(AsideQuestionTest, EveryDeltaOfEitherFormIsOneChunk) {
    // The line with both forms gives two chunks, " three" before " four". The empty text gives
    // none, and [DONE] ends the reading before the last delta.
    m_server.script({ModelServer::events({
        "event: content_block_delta",
        anthropic_delta("One"),
        openai_delta(" two"),
        R"(data: {"delta":{"text":" three"},"choices":[{"delta":{"content":" four"}}]})",
        anthropic_delta(""),
        R"(data: {"type":"ping"})",
        "data: {not json",
        "data:",
        "data: ",
        R"(data: {"delta":{"text":5}})",
        "data: [DONE]",
        anthropic_delta(" after the end"),
    })});
    run_aside_question(question("anthropic"), {}, endpoints(), {}, m_never);
    EXPECT_EQ(m_output->poll(), 2);
    // take_chunks keeps the borders between chunks, which a joined text would hide.
    EXPECT_EQ(m_output->take_chunks(), (std::vector<std::string>{"One", " two", " three", " four"}));
}

TEST_F(AsideQuestionTest, AnswersThatCarryNoTextEndEmptyOrWithTheError) {
    struct Case {
        std::string what;
        json reply;
        std::string text;            // the answer, or its start when an error follows
        std::string error_fragment;  // "": no error follows
    };
    const json unauthorized = {
        {"status", 401},
        {"framing", "length"},
        {"parts", {{{"data", R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"}}}}};
    json last_line_without_feed = ModelServer::events({});
    // Replaces the parts, so the delta reaches the client without a line feed before the stream
    // ends.
    last_line_without_feed["parts"] = {{{"data", anthropic_delta("cut")}}};
    json not_utf8 = ModelServer::events({anthropic_delta("before")});
    // Sent as hex because a JSON string cannot carry bytes that are not UTF-8.
    not_utf8["parts"].push_back({{"hex", "646174613a20ff0a"}});
    not_utf8["parts"].push_back({{"data", anthropic_delta("after") + "\n"}});
    json dropped = ModelServer::events({anthropic_delta("half")});
    dropped["drop"] = true;
    const Case cases[] = {
        {"only event lines and blanks", ModelServer::events({"event: message_start", "event: ping", ""}), "", ""},
        {"an error status", unauthorized, "Error: API error: invalid x-api-key\n", ""},
        {"a last line without a line feed", last_line_without_feed, "cut", ""},
        {"a line that is not UTF-8 ends the answer quietly", not_utf8, "before", ""},
        {"a connection dropped mid-stream", dropped, "half", "unexpected end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.script({c.reply});
        const std::string answer = ask(question("gemini"));
        if (c.error_fragment.empty()) {
            EXPECT_EQ(answer, c.text);
            continue;
        }
        // The text so far stays and the error follows it directly, so the dropped connection reads
        // "halfError: " and then the reason.
        EXPECT_TRUE(answer.starts_with(c.text + "Error: ")) << answer;
        EXPECT_NE(answer.find(c.error_fragment), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with("\n")) << answer;
    }
}

// An answer that sends the question to another host ends it there: the key never travels.
TEST_F(AsideQuestionTest, ARedirectIsAnsweredAsAnErrorAndNotFollowed) {
    ModelServer elsewhere;
    for (const std::string provider : {"anthropic", "openai"}) {
        SCOPED_TRACE(provider);
        const std::string path = provider == "openai" ? "/v1/chat/completions" : "/v1/messages";
        // A 307 tells a client to repeat the same method and body at the new address, so one that
        // followed it would send the question on.
        m_server.script({{{"status", 307},
                          {"headers", {{"Location", elsewhere.origin() + path}}},
                          {"framing", "length"},
                          {"parts", {{{"data", "moved"}}}}}});
        // The other server has a good answer ready, so a followed redirect would show as
        // "elsewhere" instead of as an error.
        elsewhere.script({ModelServer::events({anthropic_delta("elsewhere"), R"(data: {"type":"message_stop"})"})});
        EXPECT_EQ(ask(question(provider, "sk-aside-secret")), "Error: API error: moved\n");
        EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().dump();
    }
}

TEST_F(AsideQuestionTest, AStallOrNoServiceAnswersTheClientsError) {
    m_server.script({{{"hold", "stall"}}});
    AsideLimits limits;
    // Shortens the wait for the reply's head, which the held script entry does not send before its
    // release.
    limits.head_timeout = 1s;
    const std::string stalled = ask(question("anthropic"), limits);
    EXPECT_TRUE(stalled.starts_with("Error: ")) << stalled;
    EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
    EXPECT_TRUE(stalled.ends_with("\n"));
    m_server.release("stall");

    // Nothing is expected to listen on this port, so the connection is refused at once and the
    // error comes from sending.
    ProviderEndpoints nowhere{"http://127.0.0.1:9", "http://127.0.0.1:9", "", ""};
    run_aside_question(question("openai"), {}, nowhere, {}, m_never);
    const std::string refused = host::drain_concat_strings(*m_output);
    EXPECT_TRUE(refused.starts_with("Error: send: ")) << refused;
    EXPECT_EQ(m_output->poll(), 2);
    EXPECT_EQ(refused.find("sk-test"), std::string::npos);
}

// The second question stops the first, whose answer was still streaming: only the second's text
// is left, finished, and the first never writes into it.
TEST_F(AsideQuestionTest, ANewerQuestionLeavesOnlyItsOwnAnswer) {
    // The first stream would go on long after the second question has ended.
    json first = ModelServer::events({anthropic_delta("first answer, part one")});
    first["parts"].push_back({{"data", anthropic_delta(" and part two") + "\n\n"}, {"delay", 30}});
    m_server.script({first, ModelServer::events({anthropic_delta("second answer"), R"(data: {"type":"message_stop"})"})});

    AsideQuestions questions({}, endpoints(), {});
    questions.start(question("anthropic"));
    std::string shown;
    // Waiting for the first text makes sure that the first answer is under way when the second
    // starts. What is drained here no longer counts in the final comparison.
    test::wait_until(
        [&] {
            shown += host::drain_concat_strings(*m_output);
            return !shown.empty();
        },
        "the first answer to begin");
    // The argument is built before start runs, so the output already has its new ticket while the
    // first answer may still be streaming.
    questions.start(question("anthropic", "sk-test", "and now?"));
    test::wait_until([&] { return m_output->poll() == 2; }, "the second answer to finish");
    // Stopping comes before the drain, so text that slipped in during the stop would be caught
    // too.
    questions.stop_all();
    const std::string answer = host::drain_concat_strings(*m_output);
    EXPECT_EQ(answer, "second answer");
    EXPECT_EQ(m_output->poll(), 2);
    EXPECT_EQ(m_server.requests().size(), 2u);
}

TEST_F(AsideQuestionTest, TheAgentsStarterAsksThroughItsEndpoints) {
    test::TempDir dir;
    AgentConfig config;
    config.mods_dir = (dir.path() / "mods").string();
    WorkerSetup setup;
    // A folder that does not exist, so no installed program is found and the test does not depend
    // on the machine.
    setup.cli_folders = {dir.path() / "no-programs"};
    setup.endpoints = endpoints();
    auto handle = spawn_agent(config, setup);
    ASSERT_TRUE(handle->start_aside);
    m_server.script({ModelServer::events({openai_delta("42"), "data: [DONE]"})});
    // The caller restarts the output itself and passes the ticket on, just as question() does.
    const uint64_t ticket = handle->aside_output->restart();
    handle->start_aside({{ProviderKind::OpenAi, {}}, "sk-openai", "meaning?", handle->aside_output, ticket});
    test::wait_until([&] { return handle->aside_output->poll() == 2; }, "the answer to finish");
    EXPECT_EQ(host::drain_concat_strings(*handle->aside_output), "42");
    // Ends the agent while the server and the folder it uses still exist.
    handle.reset();
}

}  // namespace
}  // namespace quorvane::agent
