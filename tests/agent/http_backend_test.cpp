#include "agent/http_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/model_backend.h"
#include "agent/scripted_turn.h"
#include "agent/sessions.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/http_test_server.h"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using scripted::make_state;
namespace fs = std::filesystem;

// The catalog the requests carry: one whole tool and one missing every member but its name.
const json catalog = json::parse(R"([
    {"name": "read_file", "description": "Read a file",
     "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}}},
    {"name": "odd"}
])");

RequestParts parts_of(const AgentState&) { return {"SYSTEM", catalog}; }

// A reply part: one line of a stream.
json line(std::string text, double delay = 0) { return {{"data", text + "\n"}, {"delay", delay}}; }

json anthropic_text_event(std::string text) {
    return {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
}
json data(const json& event) { return line("data: " + event.dump()); }
const json message_stop = line(R"(data: {"type":"message_stop"})");

// A whole Anthropic reply of text pieces.
json anthropic_reply(std::vector<std::string> pieces) {
    json parts = json::array();
    for (auto& piece : pieces) parts.push_back(data(anthropic_text_event(piece)));
    parts.push_back(message_stop);
    return {{"status", 200}, {"parts", parts}};
}
json openai_text_event(std::string text) { return {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}; }
json openai_reply(std::vector<std::string> pieces) {
    json parts = json::array();
    for (auto& piece : pieces) parts.push_back(data(openai_text_event(piece)));
    parts.push_back(line("data: [DONE]"));
    return {{"status", 200}, {"parts", parts}};
}
json status_reply(int status, std::string body) {
    return {{"status", status}, {"framing", "length"}, {"parts", {{{"data", body}}}}};
}
const json overloaded = status_reply(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");

std::string notice(int delay_ms, std::string_view message) {
    return "\n[transient error, retrying in " + std::to_string(delay_ms) + "ms: " + std::string(message) + "]\n";
}

class HttpBackendTest : public ::testing::Test {
protected:
    std::unique_ptr<AgentState> state(LlmProvider provider = {ProviderKind::Anthropic, {}}) {
        AgentConfig config;
        config.provider = std::move(provider);
        config.anthropic_key = "sk-ant-test";
        config.openai_key = "sk-openai-test";
        config.gemini_key = "gemini-test";
        config.openrouter_key = "sk-or-test";
        auto made = make_state(m_dir.path(), config);
        made->endpoints = {m_server.url(""), m_server.url(""), m_server.url(""), m_server.url("")};
        made->resolved_model = "claude-sonnet-4-6";
        made->history = {{{"role", "user"}, {"content", "hi"}}};
        return made;
    }
    void script(const std::vector<json>& replies) {
        auto client = TRY_OR_FAIL(host::HttpClient::create());
        host::HttpRequest request{host::HttpMethod::Post, m_server.url("/script"), {}, {}};
        const std::string text = json(replies).dump();
        request.body.assign(text.begin(), text.end());
        ASSERT_EQ(TRY_OR_FAIL(client->send(request, {1 << 20, 30s})).status, 200);
    }
    json requests() {
        auto client = TRY_OR_FAIL(host::HttpClient::create());
        auto got = TRY_OR_FAIL(client->send({host::HttpMethod::Get, m_server.url("/requests"), {}, {}}, {64 << 20, 30s}));
        return json::parse(std::string(got.body.begin(), got.body.end()));
    }
    // The headers of a recorded request that the agent sets itself, in the order sent.
    static std::vector<std::string> own_headers(const json& request) {
        std::vector<std::string> lines;
        for (const auto& header : request["headers"]) {
            const std::string name = header[0];
            if (name != "Host" && name != "Accept" && name != "Content-Length")
                lines.push_back(name + ": " + header[1].get<std::string>());
        }
        return lines;
    }

    test::TempDir m_dir;
    test::TestServer m_server{"agent/model_server.py"};
};

Result<ModelReply> call(AgentState& s, const host::StreamLimits& limits = {}) {
    return call_api_streaming(s, *s.cells.output, parts_of, limits);
}

// A call on a thread of its own, so the test can watch the output and cancel.
class CallInBackground {
public:
    explicit CallInBackground(AgentState& s) : m_state(s), m_thread([this] { m_reply.emplace(call(m_state)); }) {}
    ~CallInBackground() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits until the output shows `text`.
    bool wait_for_output(std::string_view text) {
        return test::wait_until(
            [&] {
                m_shown += host::drain_concat_strings(*m_state.cells.output);
                return m_shown.find(text) != std::string::npos;
            },
            "the output to show \"" + std::string(text) + "\"");
    }
    Result<ModelReply> reply() {
        m_thread.join();
        m_shown += host::drain_concat_strings(*m_state.cells.output);
        return std::move(*m_reply);
    }
    const std::string& shown() const { return m_shown; }

private:
    AgentState& m_state;
    std::optional<Result<ModelReply>> m_reply;
    std::string m_shown;
    std::thread m_thread;
};

TEST_F(HttpBackendTest, EachProviderSendsItsHeadersAndBodyInOrder) {
    const std::string openai_body =
        R"({"max_tokens":32768,"messages":[{"content":"SYSTEM","role":"system"},{"content":"hi","role":"user"}],)"
        R"("model":"claude-sonnet-4-6","stream":true,"tools":[{"function":{"description":"Read a file","name":"read_file",)"
        R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"},)"
        R"({"function":{"description":null,"name":"odd","parameters":null},"type":"function"}]})";
    struct Case {
        LlmProvider provider;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
    };
    const Case cases[] = {
        {{ProviderKind::Anthropic, {}},
         "/v1/messages",
         {"x-api-key: sk-ant-test", "anthropic-version: 2023-06-01", "content-type: application/json"},
         R"({"max_tokens":32768,"messages":[{"content":"hi","role":"user"}],"model":"claude-sonnet-4-6","stream":true,)"
         R"("system":"SYSTEM","tools":)" + catalog.dump() + "}"},
        {{ProviderKind::OpenAi, {}},
         "/v1/chat/completions",
         {"Content-Type: application/json", "Authorization: Bearer sk-openai-test"},
         openai_body},
        {{ProviderKind::Gemini, {}},
         "/v1beta/openai/chat/completions",
         {"Content-Type: application/json", "Authorization: Bearer gemini-test"},
         openai_body},
        {{ProviderKind::OpenRouter, {}},
         "/api/v1/chat/completions",
         {"Content-Type: application/json", "Authorization: Bearer sk-or-test", "HTTP-Referer: https://quorvane.invalid",
          "X-Title: Quorvane"},
         openai_body},
        // A custom endpoint carries no key at all.
        {{ProviderKind::Custom, m_server.url("")}, "/v1/chat/completions", {"Content-Type: application/json"}, openai_body},
    };
    std::vector<json> replies;
    for (const auto& c : cases)
        replies.push_back(c.provider.kind == ProviderKind::Anthropic ? anthropic_reply({"ok"}) : openai_reply({"ok"}));
    script(replies);
    for (const auto& c : cases) {
        SCOPED_TRACE(llm_provider_to_string(c.provider));
        auto s = state(c.provider);
        auto reply = TRY_OR_FAIL(call(*s));
        EXPECT_EQ(reply.text, "ok");
    }
    const json seen = requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(llm_provider_to_string(cases[i].provider));
        EXPECT_EQ(seen[i]["method"], "POST");
        EXPECT_EQ(seen[i]["path"], cases[i].path);
        EXPECT_EQ(own_headers(seen[i]), cases[i].headers);
        EXPECT_EQ(seen[i]["body"], cases[i].body);
    }
}

TEST_F(HttpBackendTest, EmptyKeysAreSentEmpty) {
    script({anthropic_reply({"a"}), openai_reply({"b"})});
    auto anthropic = state();
    anthropic->anthropic_key.clear();
    EXPECT_OK(call(*anthropic));
    auto openai = state({ProviderKind::OpenAi, {}});
    openai->openai_key.clear();
    EXPECT_OK(call(*openai));
    const json seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(own_headers(seen[0])[0], "x-api-key: ");
    EXPECT_EQ(own_headers(seen[1])[1], "Authorization: Bearer ");
}

TEST_F(HttpBackendTest, CustomUrlsPostToOneEndpoint) {
    const std::string base = m_server.url("");
    struct Case {
        std::string url;
        std::string path;
    };
    const Case cases[] = {
        {base + "/v1/", "/v1/chat/completions"},
        {base, "/v1/chat/completions"},
        {base + "///", "/v1/chat/completions"},
        {base + "/proxy/v1", "/proxy/v1/chat/completions"},
        // Slashes go only before the "/v1" test, so one of a doubled pair stays.
        {base + "//v1", "//v1/chat/completions"},
    };
    std::vector<json> replies;
    for (size_t i = 0; i < std::size(cases); ++i) replies.push_back(openai_reply({"x"}));
    script(replies);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto s = state({ProviderKind::Custom, c.url});
        EXPECT_OK(call(*s));
    }
    const json seen = requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i]["path"], cases[i].path) << cases[i].url;
}

TEST(CustomChatEndpoint, DropsFinalSlashesThenOneV1) {
    struct Case {
        std::string_view base;
        std::string_view endpoint;
    };
    const Case cases[] = {
        {"http://h:1/v1/", "http://h:1/v1/chat/completions"},
        {"http://h:1/v1/v1", "http://h:1/v1/v1/chat/completions"},
        {"/v1", "/v1/chat/completions"},
        {"v1", "v1/v1/chat/completions"},
        {"", "/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(custom_chat_endpoint(c.base), c.endpoint);
    }
}

TEST_F(HttpBackendTest, AnOverloadedAnswerIsRetriedAfterANotice) {
    script({status_reply(429, R"({"error":{"type":"rate_limit_error","message":"Overloaded"}})"),
            anthropic_reply({"Hel", "lo"})});
    auto s = state();
    auto reply = TRY_OR_FAIL(call(*s));
    EXPECT_EQ(reply.kind, ModelReply::Kind::Text);
    EXPECT_EQ(reply.text, "Hello");
    EXPECT_EQ(host::drain_concat_strings(*s->cells.output), notice(500, "API error: Overloaded") + "Hello");
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(HttpBackendTest, FourTransientFailuresGiveThreeNoticesAndTheLastError) {
    // A cut body, a connection closed unanswered, a reset, then the service overloaded.
    script({{{"status", 200}, {"parts", {data(anthropic_text_event("Hel"))}}, {"drop", true}},
            {{"close", true}},
            {{"status", 200}, {"parts", {line(": keep-alive")}}, {"reset", true}},
            overloaded});
    auto s = state();
    auto reply = call(*s);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "API error: Overloaded");
    EXPECT_EQ(host::drain_concat_strings(*s->cells.output), "Hel" + notice(500, "body: unexpected end of stream") +
                                      notice(1000, "send: connection closed before a response") +
                                      notice(2000, "body: connection reset by peer"));
    EXPECT_EQ(requests().size(), 4u);
}

TEST_F(HttpBackendTest, FailuresThatAreNotTransientAreNotRetried) {
    struct Case {
        std::string name;
        json reply;
        std::string error;
    };
    const Case cases[] = {
        {"401 not JSON", status_reply(401, "<html>denied</html>"), "API error: <html>denied</html>"},
        {"400 JSON", status_reply(400, R"({"error":{"type":"invalid_request_error","message":"max_tokens: too large"}})"),
         "API error: max_tokens: too large"},
        // No redirect is followed: the key would travel to wherever it points.
        {"302", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"framing", "length"}, {"parts", {{{"data", "moved"}}}}},
         "API error: moved"},
        {"HTML page", {{"status", 200}, {"parts", {line("<html>"), line("data: <b>"), line("</html>")}}},
         "API error: the reply is not an event stream"},
        {"empty body", {{"status", 200}, {"framing", "length"}}, "API error: the reply is not an event stream"},
        // "data: \xC3(" and a line break.
        {"a line that is not UTF-8", {{"status", 200}, {"parts", {{{"hex", "646174613a20c3280a"}}}}},
         "body: a line of the reply is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({c.reply, anthropic_reply({"not asked for"})});
        const size_t before = requests().size();
        auto s = state();
        auto reply = call(*s);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().message(), c.error);
        EXPECT_EQ(host::drain_concat_strings(*s->cells.output), "");
        const json seen = requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back()["path"], "/v1/messages");
    }
}

TEST_F(HttpBackendTest, AnErrorBodyIsReadToItsCapOnACharacterBoundary) {
    // One byte, then two-byte characters: the cap falls inside one.
    std::string body = "a";
    while (body.size() < 2 * max_error_body_bytes) body += "é";
    script({status_reply(413, body)});
    auto s = state();
    auto reply = call(*s);
    ASSERT_FALSE(reply.ok());
    const std::string& message = reply.error().message();
    EXPECT_EQ(message.size(), std::string_view("API error: ").size() + max_error_body_bytes - 1);
    EXPECT_TRUE(core::is_valid_utf8(message));
}

TEST_F(HttpBackendTest, StreamsThatEndBadlyAreRetried) {
    struct Case {
        std::string name;
        json reply;
        std::string error;
    };
    const Case cases[] = {
        {"no message_stop", {{"status", 200}, {"parts", {data(anthropic_text_event("half"))}}},
         "body: unexpected end of stream: the reply stopped early"},
        {"an error event",
         {{"status", 200},
          {"parts", {data(anthropic_text_event("half")),
                     line(R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}}},
         "API error: Overloaded"},
        {"a tool cut off",
         {{"status", 200},
          {"parts", {line(R"(data: {"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"write_file"}})"),
                     line(R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"pa"}})")}}},
         "body: unexpected end of stream: the reply stopped early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({c.reply, anthropic_reply({"whole"})});
        auto s = state();
        auto reply = TRY_OR_FAIL(call(*s));
        EXPECT_EQ(reply.kind, ModelReply::Kind::Text);
        EXPECT_EQ(reply.text, "whole");
        const std::string shown = host::drain_concat_strings(*s->cells.output);
        EXPECT_NE(shown.find(notice(500, c.error)), std::string::npos) << shown;
        EXPECT_TRUE(shown.ends_with("]\nwhole")) << shown;
    }
}

// A model that wrote one tool call's arguments as 60 MB of "{}," pieces (within a reply's 64 MiB)
// once took the process past 4 GB as they were parsed into the record. The turn now ends with the
// reply's error and keeps nothing of it, and the process stays far below a gibibyte.
TEST_F(HttpBackendTest, ARunawayToolCallEndsTheTurnWithinItsMemory) {
    std::string objects;
    while (objects.size() < (size_t{1} << 20)) objects += "{},";
    auto chunk = [](json call) {
        return json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {std::move(call)}}}}}}}};
    };
    const json start = chunk({{"index", 0}, {"id", "c1"}, {"function", {{"name", "write_file"}, {"arguments", "["}}}});
    const json more = chunk({{"index", 0}, {"function", {{"arguments", objects}}}});
    json more_lines = data(more);
    more_lines["repeat"] = 60;
    script({{{"status", 200}, {"parts", {data(start), more_lines, line("data: [DONE]")}}}});
    const std::string origin = m_server.url("");
    auto s = state({ProviderKind::Custom, origin});
    // Measured in a child of its own: its peak is this turn's, not the test program's.
    EXPECT_EXIT(
        {
            std::shared_ptr<ModelBackend> backend = built_in_model_backend();
            scripted::ScriptedTools tools;
            run_agent_turn(*s, "write it", TurnSeams{*backend, tools});
            const std::string shown = host::drain_concat_strings(*s->cells.output);
            const std::string error =
                fmt::format("Error: the model's reply is too large: its tool calls' arguments hold more than {} JSON "
                            "values",
                            max_reply_values);
            bool kept = false;
            for (const json& message : s->history)
                if (message["content"].is_array()) kept = true;
            const uint64_t peak = test::peak_resident_bytes().value_or(UINT64_MAX);
            std::fprintf(stderr, "shown: %.300s\npeak: %llu bytes\n", shown.c_str(), (unsigned long long)peak);
            // The record: the fixture's first message, this turn's, and the error.
            const bool ok = shown.ends_with(error) && !kept && tools.executed.empty() && s->history.size() == 3 &&
                            s->history.back()["content"] == error && peak < (uint64_t{1} << 30);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(requests().size(), 1u) << "the reply is not asked for again";
}

// Thirteen replies of 60 MB of text and a tool call each, every one within a reply's bounds, once
// took the process to 2.9 GB and saved a session three times what resume reads. The record now
// stops at that bound: the fifth reply ends the turn with the error and keeps nothing of itself,
// the process stays below 1.5 GiB, and the saved session resumes.
TEST_F(HttpBackendTest, HugeRepliesEndTheTurnAtTheRecordsBound) {
    constexpr int reply_count = 13;
    constexpr size_t megabyte = 1'000'000;
    json replies = json::array();
    for (int i = 0; i < reply_count; ++i) {
        json text = data(openai_text_event(std::string(megabyte, 'a')));
        text["repeat"] = 60;
        const json call = {{"choices",
                            {{{"index", 0},
                              {"delta",
                               {{"tool_calls",
                                 {{{"index", 0},
                                   {"id", fmt::format("c{}", i)},
                                   {"function", {{"name", "todo_add"}, {"arguments", "{}"}}}}}}}}}}}};
        replies.push_back({{"status", 200}, {"unrecorded", true}, {"parts", {text, data(call), line("data: [DONE]")}}});
    }
    script(replies);
    auto s = state({ProviderKind::Custom, m_server.url("")});
    const std::string error_start = "Error: the conversation is too large to keep: the model's reply would take its saved "
                                    "record to ";
    const std::string error_end =
        fmt::format(" bytes, past the {} a session may hold; start a new session with /new", max_session_file_bytes);
    // Measured in a child of its own: its peak is this turn's, not the test program's.
    EXPECT_EXIT(
        {
            std::shared_ptr<ModelBackend> backend = built_in_model_backend();
            scripted::ScriptedTools tools;
            // The shell takes the streamed text each frame; only its end is kept here.
            std::atomic<bool> turn_over{false};
            std::string shown;
            std::thread shell([&] {
                for (bool last = false; !last;) {
                    last = turn_over.load();
                    shown += host::drain_concat_strings(*s->cells.output);
                    if (shown.size() > 4096) shown.erase(0, shown.size() - 4096);
                    std::this_thread::sleep_for(20ms);
                }
            });
            run_agent_turn(*s, "go", TurnSeams{*backend, tools});
            turn_over = true;
            shell.join();
            const uint64_t peak = test::peak_resident_bytes().value_or(UINT64_MAX);
            const fs::path saved = s->sessions_dir / (s->session_id + ".json");
            std::error_code ec;
            const uint64_t saved_bytes = fs::file_size(saved, ec);
            auto resumed = make_state(m_dir.path() / "again", AgentConfig{});
            const std::string resume = resume_session(*resumed, s->sessions_dir, s->session_id);
            const std::string last = s->history.back().value("content", json()).dump();
            std::fprintf(stderr, "shown: %.600s\npeak: %llu bytes\nsaved: %llu bytes\nresume: %s\nlast: %.300s\n",
                         shown.c_str(), (unsigned long long)peak, (unsigned long long)saved_bytes, resume.c_str(),
                         last.c_str());
            const size_t at = shown.rfind(error_start);
            // The fixture's first message, this turn's, four replies with their results, and the error.
            const bool ok = at != std::string::npos && shown.ends_with(error_end) && tools.executed.size() == 4 &&
                            s->history.size() == 11 && last.starts_with("\"" + error_start) && !ec &&
                            saved_bytes <= max_session_file_bytes &&
                            resume == fmt::format("Resumed session {} (11 messages)", s->session_id) &&
                            peak < (uint64_t{3} << 29);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(requests().size(), 5u) << "the turn ends at the reply that would not fit";
}

TEST_F(HttpBackendTest, ADroppedStreamKeepsItsTextBeforeTheNotice) {
    script({{{"status", 200}, {"framing", "length"}, {"parts", {data(anthropic_text_event("Hel")), data(anthropic_text_event("lo"))}},
             {"drop", true}},
            anthropic_reply({"Hello again"})});
    auto s = state();
    auto reply = TRY_OR_FAIL(call(*s));
    EXPECT_EQ(reply.text, "Hello again");
    EXPECT_EQ(host::drain_concat_strings(*s->cells.output), "Hello" + notice(500, "body: unexpected end of stream") + "Hello again");
}

TEST_F(HttpBackendTest, CancelDuringTheSecondRetryWaitSendsNothingMore) {
    script({overloaded, overloaded, anthropic_reply({"never"})});
    auto s = state();
    CallInBackground running(*s);
    ASSERT_TRUE(running.wait_for_output("retrying in 1000ms"));
    s->cells.cancel->store(true);
    auto reply = running.reply();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "Cancelled during retry wait");
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(HttpBackendTest, CancelWhileStreamingKeepsTheTextSoFar) {
    struct Case {
        LlmProvider provider;
        json reply;
    };
    // The rest of each reply would come only after the test has ended.
    const Case cases[] = {
        {{ProviderKind::Anthropic, {}},
         {{"status", 200},
          {"parts", {data(anthropic_text_event("So far")),
                     line(R"(data: {"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"x"}})"),
                     {{"data", "data: " + anthropic_text_event(" and more").dump() + "\n"}, {"delay", 120}}}}}},
        {{ProviderKind::OpenAi, {}},
         {{"status", 200},
          {"parts", {data(openai_text_event("So far")),
                     line(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"x"}}]}}]})"),
                     {{"data", "data: [DONE]\n"}, {"delay", 120}}}}}},
        // Nothing has come yet: the wait for the head ends too.
        {{ProviderKind::Anthropic, {}}, {{"head_delay", 120}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        script({c.reply});
        const size_t before = requests().size();
        auto s = state(c.provider);
        CallInBackground running(*s);
        const bool streams = c.reply.contains("parts");
        if (streams) ASSERT_TRUE(running.wait_for_output(" ...\n"));
        else ASSERT_TRUE(test::wait_until([&] { return requests().size() > before; }, "the request to arrive"));
        s->cells.cancel->store(true);
        auto reply = TRY_OR_FAIL(running.reply());
        EXPECT_EQ(reply.kind, ModelReply::Kind::Text);
        EXPECT_EQ(reply.text, streams ? "So far" : "");
        EXPECT_EQ(requests().size(), before + 1);
    }
}

TEST_F(HttpBackendTest, TheIdleLimitCountsFromTheLastByte) {
    json steady = json::array();
    for (int i = 0; i < 10; ++i) steady.push_back(line("data: " + anthropic_text_event(std::to_string(i)).dump(), 0.5));
    steady.push_back(message_stop);
    const json gap = {{"status", 200},
                      {"parts", {data(anthropic_text_event("before ")), line("data: " + anthropic_text_event("late").dump(), 1.5)}}};
    script({{{"status", 200}, {"parts", steady}}, gap, anthropic_reply({"after"})});
    host::StreamLimits limits;
    limits.idle_timeout = 1s;
    auto s = state();
    auto steady_reply = TRY_OR_FAIL(call(*s, limits));
    EXPECT_EQ(steady_reply.text, "0123456789");
    EXPECT_EQ(host::drain_concat_strings(*s->cells.output), "0123456789");
    auto gap_reply = TRY_OR_FAIL(call(*s, limits));
    EXPECT_EQ(gap_reply.text, "after");
    EXPECT_EQ(host::drain_concat_strings(*s->cells.output), "before " + notice(500, "body: timed out: no data for 1 s") + "after");
}

TEST_F(HttpBackendTest, ReadsLinesAsTheFormatsWriteThem) {
    const std::string text_event = anthropic_text_event("ignored").dump();
    const std::string cut_line = "data: " + anthropic_text_event("grüße").dump() + "\n";
    const size_t inside_u = cut_line.find("ü") + 1;
    struct Case {
        std::string name;
        LlmProvider provider;
        json parts;
        std::string text;
    };
    const Case cases[] = {
        {"a character cut between pieces",
         {ProviderKind::Anthropic, {}},
         {{{"data", cut_line}, {"split", inside_u}}, message_stop},
         "grüße"},
        {"a last line without a line break",
         {ProviderKind::Anthropic, {}},
         {data(anthropic_text_event("end")), {{"data", R"(data: {"type":"message_stop"})"}}},
         "end"},
        {"CRLF line ends and event lines",
         {ProviderKind::Anthropic, {}},
         {{{"data", "event: content_block_delta\r\ndata: " + anthropic_text_event("crlf").dump() + "\r\n\r\n"}}, message_stop},
         "crlf"},
        {"data: without its blank, and empty data, Anthropic",
         {ProviderKind::Anthropic, {}},
         {line("data:" + text_event), line("data: "), line("data: not json"), data(anthropic_text_event("kept")), message_stop},
         "kept"},
        {"data: without its blank, and empty data, OpenAI",
         {ProviderKind::OpenAi, {}},
         {line("data:" + openai_text_event("ignored").dump()), line("data: "), line("   "), data(openai_text_event("kept")),
          line("data: [DONE]")},
         "kept"},
        {"lines after [DONE]",
         {ProviderKind::OpenAi, {}},
         {data(openai_text_event("first")), line("data: [DONE]"), data(openai_text_event(" second"))},
         "first second"},
        {"Anthropic stops at [DONE]",
         {ProviderKind::Anthropic, {}},
         {data(anthropic_text_event("first")), line("data: [DONE]"), data(anthropic_text_event(" second"))},
         "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({{{"status", 200}, {"parts", c.parts}}});
        auto s = state(c.provider);
        auto reply = TRY_OR_FAIL(call(*s));
        EXPECT_EQ(reply.text, c.text);
    }
}

TEST_F(HttpBackendTest, AKeyWithAControlByteIsNeverSent) {
    auto s = state();
    s->anthropic_key = "sk-ant\r\nX-Injected: 1";
    auto reply = call(*s);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "send: invalid header 'x-api-key'");
    EXPECT_EQ(requests().size(), 0u);
}

TEST_F(HttpBackendTest, LogsEachAttemptWithoutKeysOrBodies) {
    log::set_filter("debug");
    script({overloaded, anthropic_reply({"secret reply text"})});
    test::LogCapture logs;
    auto s = state();
    ASSERT_OK(call(*s));
    const auto lines = logs.matching("model request: provider=anthropic endpoint=" + m_server.url("/v1/messages") +
                                     " model=claude-sonnet-4-6 request_bytes=");
    ASSERT_EQ(lines.size(), 2u) << logs.all();
    EXPECT_NE(lines[0].find("status=529"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("status=200"), std::string::npos) << lines[1];
    const std::string all = logs.all();
    for (std::string_view secret : {"sk-ant-test", "secret reply text", "SYSTEM"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    log::set_filter("info");
}

}  // namespace
}  // namespace quorvane::agent
