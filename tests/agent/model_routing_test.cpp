#include "agent/model_routing.h"

#include <string>

#include "agent/model_server.h"
#include "host/http_test_server.h"
#include "scripted_turn.h"

namespace quorvane::agent {
namespace {

using namespace scripted;
using namespace std::chrono_literals;

constexpr std::string_view haiku = "claude-haiku-4-5-20251001";
constexpr std::string_view sonnet = "claude-sonnet-4-6";

TEST(RouteModelHeuristic, PicksTheLightModelForShortOrTrivialPrompts) {
    struct Case {
        std::string text;
        std::string_view model;
    };
    const Case cases[] = {
        {"hi", haiku},
        {"", haiku},
        {"make the ball bounce", sonnet},
        {"add a score counter to the top left corner please", sonnet},
        {"show me the files of this mod", haiku},
        {"list every sound the game loads", haiku},
        {"how do sprites get drawn here", haiku},
        {"however the paddle should move faster", haiku},
        {"listen for the space key and jump", haiku},
        {"helpful hints would be nice here", haiku},
        {"nowhere does the game show lives", sonnet},
        {"no lives are shown anywhere yet", haiku},
        {"   hello   there my dear friend", haiku},
        {"HELP ME FIX THIS BUG", haiku},
        {"yes", haiku},
        {"yes please do all of it now", haiku},
        {"yesterday the game worked fine but not today", sonnet},
        {"what is one two three four five six seven eight nine ten", sonnet},
        {"what is one two three four five six seven eight nine", haiku},
        {"thanks\tfor\nall of\u00a0it", haiku},
        {"make\u00a0the\u2003ball\tbounce", sonnet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(route_model_heuristic(c.text), c.model);
    }
}

TEST(RouteModel, AutomaticChoicesWithoutAClassifier) {
    test::TempDir dir;
    // Every service the routing could ask listens here; without their keys none is asked.
    test::ModelServer server;
    struct Case {
        ProviderKind provider;
        std::string_view model;
    };
    const Case cases[] = {
        {ProviderKind::Anthropic, sonnet},      {ProviderKind::ClaudeCli, sonnet},
        {ProviderKind::OpenAi, "gpt-5.4-mini"}, {ProviderKind::Gemini, "gemini-2.5-flash"},
        {ProviderKind::GeminiCli, "auto"},      {ProviderKind::CodexCli, "auto"},
        {ProviderKind::OpenRouter, "minimax/minimax-m2.7"}, {ProviderKind::Custom, "llama3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.provider));
        AgentConfig config;
        config.provider = {c.provider, {}};
        config.gemini_key = "gemini-key-value";
        config.openrouter_key = "router-key-value";
        auto state = make_state(dir.path(), config);
        state->endpoints.anthropic = state->endpoints.openai = server.origin();
        state->endpoints.gemini = state->endpoints.openrouter = server.origin();
        EXPECT_EQ(route_model(*state, "write a platformer with three levels"), c.model);
        EXPECT_EQ(server.requests(), nlohmann::json::array()) << "no classifier runs without its key";
    }
}

class ClassifierTest : public ::testing::Test {
protected:
    std::unique_ptr<AgentState> state(ProviderKind provider) {
        AgentConfig config;
        config.provider = {provider, {}};
        config.anthropic_key = "sk-ant-classify";
        config.openai_key = "sk-openai-classify";
        auto made = make_state(m_dir.path(), config);
        made->endpoints.anthropic = m_server.url("");
        made->endpoints.openai = m_server.url("");
        return made;
    }
    // The replies the fake gives, in order: {status, body[, delay]}.
    void script(const json& replies) {
        auto client = TRY_OR_FAIL(host::HttpClient::create());
        host::HttpRequest request{host::HttpMethod::Post, m_server.url("/script"), {}, {}};
        const std::string text = replies.dump();
        request.body.assign(text.begin(), text.end());
        auto sent = TRY_OR_FAIL(client->send(request, {1 << 20, 30s}));
        ASSERT_EQ(sent.status, 200);
    }
    json requests() {
        auto client = TRY_OR_FAIL(host::HttpClient::create());
        auto got = TRY_OR_FAIL(client->send({host::HttpMethod::Get, m_server.url("/requests"), {}, {}}, {1 << 20, 30s}));
        return json::parse(std::string(got.body.begin(), got.body.end()));
    }

    test::TempDir m_dir;
    test::TestServer m_server{"agent/classifier_server.py"};
};

json haiku_says(std::string text) { return {{"content", json::array({{{"type", "text"}, {"text", text}}})}}; }
json nano_says(std::string text) {
    return {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
}

// A prompt the heuristic sends to the coding model, so a fallback shows.
constexpr std::string_view long_prompt = "please write a breakout clone with power ups";

TEST_F(ClassifierTest, TheAnthropicClassifierPicksByCategory) {
    struct Case {
        std::string name;
        json reply;
        std::string_view model;
        std::string_view log;
    };
    const Case cases[] = {
        {"complex.", {{"status", 200}, {"body", haiku_says("complex.")}}, "claude-opus-4-6",
         "classify_with_haiku → COMPLEX."},
        {"both words", {{"status", 200}, {"body", haiku_says(" CODING or COMPLEX\n")}}, "claude-opus-4-6",
         "classify_with_haiku → CODING OR COMPLEX"},
        {"coding", {{"status", 200}, {"body", haiku_says("Coding")}}, sonnet, "classify_with_haiku → CODING"},
        {"light", {{"status", 200}, {"body", haiku_says("light")}}, haiku, "classify_with_haiku → LIGHT"},
        {"no category", {{"status", 200}, {"body", haiku_says("unsure")}}, sonnet, "classify_with_haiku → UNSURE"},
        {"no content", {{"status", 200}, {"body", json::object()}}, sonnet, "classify_with_haiku → "},
        {"429", {{"status", 429}, {"body", "slow down"}}, sonnet, "classify_with_haiku HTTP 429 Too Many Requests"},
        {"599", {{"status", 599}, {"body", "odd"}}, sonnet, "classify_with_haiku HTTP 599"},
        {"not JSON", {{"status", 200}, {"body", "<html>"}}, sonnet, "classify_with_haiku parse failed: "},
        {"no answer", {{"status", 200}, {"body", haiku_says("LIGHT")}, {"delay", 30}}, sonnet,
         "classify_with_haiku request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(json::array({c.reply}));
        auto s = state(ProviderKind::Anthropic);
        test::LogCapture logs;
        // Only the unanswered request gets a short limit; the others may take their time on a busy machine.
        const auto limit = c.name == "no answer" ? 500ms : 30s;
        EXPECT_EQ(route_model(*s, long_prompt, limit), c.model);
        EXPECT_EQ(logs.count(c.log), 1u) << logs.all();
    }
    // Every request asked the small model alone, with the key, for at most 8 tokens.
    const json seen = requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    const json& first = seen[0];
    EXPECT_EQ(first["path"], "/v1/messages");
    const json body = json::parse(first["body"].get<std::string>());
    EXPECT_EQ(first["body"], body.dump());
    EXPECT_EQ(body["model"], "claude-haiku-4-5-20251001");
    EXPECT_EQ(body["max_tokens"], 8);
    const std::string prompt = body["messages"][0]["content"];
    EXPECT_TRUE(prompt.starts_with("Classify this user message into one of three categories.\nLIGHT = ")) << prompt;
    EXPECT_NE(prompt.find("\n\nMessage: please write a breakout clone with power ups\n\nAnswer with exactly one word: "
                          "LIGHT, CODING, or COMPLEX."),
              std::string::npos);
    std::vector<std::string> names;
    for (const auto& header : first["headers"]) names.push_back(header[0]);
    for (const auto& header : first["headers"]) {
        if (header[0] == "x-api-key") {
            EXPECT_EQ(header[1], "sk-ant-classify");
        } else if (header[0] == "anthropic-version") {
            EXPECT_EQ(header[1], "2023-06-01");
        }
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "x-api-key"), names.end());
}

TEST_F(ClassifierTest, TheOpenAiClassifierFallsBackToTheMiniModel) {
    struct Case {
        std::string name;
        json reply;
        std::string_view model;
    };
    const Case cases[] = {
        {"light", {{"status", 200}, {"body", nano_says("light")}}, "gpt-5.4-mini"},
        {"Coding", {{"status", 200}, {"body", nano_says("Coding")}}, "gpt-5.4"},
        {"complex", {{"status", 200}, {"body", nano_says("COMPLEX")}}, "gpt-5.4"},
        {"nothing", {{"status", 200}, {"body", nano_says("")}}, "gpt-5.4-mini"},
        {"500", {{"status", 500}, {"body", "oops"}}, "gpt-5.4-mini"},
        {"not JSON", {{"status", 200}, {"body", "{"}}, "gpt-5.4-mini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(json::array({c.reply}));
        auto s = state(ProviderKind::OpenAi);
        EXPECT_EQ(route_model(*s, "hi"), c.model);
    }
    const json seen = requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
    const json body = json::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(body["model"], "gpt-5.4-nano");
    bool bearer = false;
    for (const auto& header : seen[0]["headers"])
        if (header[0] == "Authorization") bearer = header[1] == "Bearer sk-openai-classify";
    EXPECT_TRUE(bearer) << seen[0]["headers"].dump();
}

TEST_F(ClassifierTest, AFixedChoiceAsksNobody) {
    for (ProviderKind provider : {ProviderKind::Anthropic, ProviderKind::OpenAi, ProviderKind::ClaudeCli}) {
        auto s = state(provider);
        s->model_choice = "claude-opus-4-6";
        EXPECT_EQ(route_model(*s, long_prompt), "claude-opus-4-6");
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(ClassifierTest, ATurnRoutesTheRedactedText) {
    script(json::array({{{"status", 200}, {"body", haiku_says("CODING")}}}));
    auto s = state(ProviderKind::Anthropic);
    ScriptedBackend backend({answer(ModelReply::of_text("ok"))});
    ScriptedTools tools;
    run_agent_turn(*s, "use sk-proj-OPENAIKEY and sk-openai-classify in the game", {backend, tools, 10s});
    EXPECT_EQ(s->resolved_model, "claude-sonnet-4-6");
    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string body = seen[0]["body"];
    EXPECT_EQ(body.find("sk-openai-classify"), std::string::npos) << body;
    EXPECT_NE(body.find("and [REDACTED] in the game"), std::string::npos) << body;
}

// A classifier answered with a redirect to another host asks no one else: the key stays with
// the service it was meant for, and the choice falls back as for any failed answer.
TEST(ClassifierRedirect, TheKeyNeverReachesTheHostARedirectNames) {
    test::TempDir dir;
    struct Case {
        ProviderKind provider;
        std::string path;
        std::string_view model;
        std::string log;
    };
    const Case cases[] = {
        {ProviderKind::Anthropic, "/v1/messages", sonnet, "classify_with_haiku HTTP 307 Temporary Redirect"},
        {ProviderKind::ClaudeCli, "/v1/messages", sonnet, "classify_with_haiku HTTP 307 Temporary Redirect"},
        {ProviderKind::OpenAi, "/v1/chat/completions", "gpt-5.4-mini",
         "classify_with_openai_nano HTTP 307 Temporary Redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        test::ModelServer service, elsewhere;
        service.script({{{"status", 307}, {"headers", {{"Location", elsewhere.origin() + c.path}}}, {"framing", "length"}}});
        elsewhere.script({{{"status", 200}, {"body", {{"json", haiku_says("COMPLEX")}}}}});
        AgentConfig config;
        config.provider = {c.provider, {}};
        config.anthropic_key = "sk-ant-classify";
        config.openai_key = "sk-openai-classify";
        auto state = make_state(dir.path(), config);
        state->endpoints.anthropic = state->endpoints.openai = service.origin();
        test::LogCapture logs;
        EXPECT_EQ(route_model(*state, long_prompt), c.model);
        EXPECT_EQ(logs.count(c.log), 1u) << logs.all();
        EXPECT_EQ(service.requests().size(), 1u);
        EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().dump();
    }
}

}  // namespace
}  // namespace quorvane::agent
