#include <gtest/gtest.h>

#include <functional>

#include "agent/command_channel.h"
#include "agent/spawn_agent.h"
#include "agent/tool_catalog.h"
#include "agent_tools/tool_box.h"
#include "host/http_test_server.h"
#include "support/test_support.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One line of an Anthropic stream.
json event(const json& value) { return {{"data", "data: " + value.dump() + "\n\n"}}; }

// A streamed Anthropic reply that calls one tool.
json calls(std::string id, std::string name, const json& input) {
    return {{"status", 200},
            {"parts",
             {event({{"type", "message_start"}, {"message", {{"id", "msg_" + id}}}}),
              event({{"type", "content_block_start"},
                     {"index", 0},
                     {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}),
              event({{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}),
              event({{"type", "content_block_stop"}, {"index", 0}}),
              event({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}}),
              event({{"type", "message_stop"}})}}};
}

json says(std::string text) {
    return {{"status", 200},
            {"parts",
             {event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
              event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}),
              event({{"type", "content_block_stop"}, {"index", 0}}),
              event({{"type", "message_stop"}})}}};
}

// A real turn over HTTP: the classifier picks the coding model, which plans, reads the mod's
// entry through the real tools and answers; each request carries what the tools gave back.
TEST(HttpTurn, AWorkerTalksToTheModelThroughTheRealTools) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    const std::string source = "export function mod_update(): void { /* pong */ }\n";
    test::write_text(mods / "pong" / "main.ts", source);
    test::TestServer server("agent/model_server.py");

    const json classifier = {{"status", 200},
                             {"framing", "length"},
                             {"parts", {{{"data", json({{"content", {{{"type", "text"}, {"text", "CODING"}}}}}).dump()}}}}};
    const std::vector<json> replies = {classifier, calls("toolu_1", "todo_add", {{"tasks", "Read the entry"}}),
                                       calls("toolu_2", "read_file", {{"path", "main.ts"}}), says("Pong reads fine.")};
    auto client = TRY_OR_FAIL(host::HttpClient::create());
    host::HttpRequest script{host::HttpMethod::Post, server.url("/script"), {}, {}};
    const std::string text = json(replies).dump();
    script.body.assign(text.begin(), text.end());
    ASSERT_EQ(TRY_OR_FAIL(client->send(script, {1 << 20, 30s})).status, 200);

    agent::AgentConfig config;
    config.provider = {agent::ProviderKind::Anthropic, {}};
    config.anthropic_key = "sk-ant-worker";
    config.mods_dir = mods.string();
    config.active_target = {agent::TargetKind::Mod, "pong"};
    agent::WorkerSetup setup;
    setup.cli_folders = {dir.path() / "no-programs"};
    setup.endpoints = {server.url(""), server.url(""), server.url(""), server.url("")};
    setup.tools = std::make_shared<ToolBox>();
    auto handle = agent::spawn_agent(std::move(config), std::move(setup));
    ASSERT_TRUE(test::wait_until([&] { return handle->output->poll() == 2; }, "the sessions listing"));
    host::drain_concat_strings(*handle->output);
    agent::agent_send_message(*handle, "make the paddles faster in pong");
    std::string output;
    ASSERT_TRUE(test::wait_until(
        [&] {
            output += host::drain_concat_strings(*handle->output);
            return handle->output->poll() == 2;
        },
        "the turn's end"));
    output += host::drain_concat_strings(*handle->output);
    // Each call's name streams as the model sends it, and each result follows in the output.
    EXPECT_EQ(output, "\n→ todo_add ...\n[ ] #1: Read the entry\n\n→ read_file ...\n" + source + "\nPong reads fine.");

    auto got = TRY_OR_FAIL(client->send({host::HttpMethod::Get, server.url("/requests"), {}, {}}, {64 << 20, 30s}));
    const json seen = json::parse(std::string(got.body.begin(), got.body.end()));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["model"], "claude-haiku-4-5-20251001");
    std::vector<json> bodies;
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(seen[i]["path"], "/v1/messages");
        bodies.push_back(json::parse(seen[i]["body"].get<std::string>()));
        EXPECT_EQ(bodies.back()["model"], "claude-sonnet-4-6");
        EXPECT_EQ(bodies.back()["stream"], true);
        EXPECT_EQ(bodies.back()["tools"].size(), agent::tool_catalog_size);
        EXPECT_NE(bodies.back()["system"].get<std::string>().find("pong"), std::string::npos);
    }
    // The third request ends with the result of read_file: the entry's text.
    const json& last = bodies[2]["messages"].back();
    EXPECT_EQ(last["role"], "user");
    std::string result;
    for (const auto& block : last["content"])
        if (block["type"] == "tool_result") result = block["content"][0]["text"];
    EXPECT_EQ(result, source) << last.dump(2);
    EXPECT_EQ(bodies[2]["messages"].size(), 5u);
}

// A cancel while the curl tool waits for its server does not cut the request short: the tool's
// result is the page, the turn ends before the model is asked again, and the next turn sends a
// history in which every tool call has its result.
TEST(HttpTurn, ACancelDuringACurlCallKeepsItsAnswerAndEndsTheTurnBeforeTheNextModelCall) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    test::write_text(mods / "pong" / "main.ts", "export function mod_update(): void {}\n");
    test::TestServer server("agent/model_server.py");
    const std::string page = "the page, whole";
    // The page answers two seconds after its request: the cancel comes while the tool waits.
    const json slow_page = {{"status", 200}, {"head_delay", 2}, {"body", {{"repeat", page}, {"count", 1}}}};
    const std::vector<json> replies = {calls("toolu_1", "todo_add", {{"tasks", "Fetch the page"}}),
                                       calls("toolu_2", "curl", {{"url", server.url("/page")}}), slow_page,
                                       says("Here it is.")};
    auto client = TRY_OR_FAIL(host::HttpClient::create());
    host::HttpRequest script{host::HttpMethod::Post, server.url("/script"), {}, {}};
    const std::string text = json(replies).dump();
    script.body.assign(text.begin(), text.end());
    ASSERT_EQ(TRY_OR_FAIL(client->send(script, {1 << 20, 30s})).status, 200);
    auto requests = [&] {
        auto got = client->send({host::HttpMethod::Get, server.url("/requests"), {}, {}}, {64 << 20, 30s});
        return got ? json::parse(std::string(got->body.begin(), got->body.end())) : json::array();
    };

    agent::AgentConfig config;
    config.provider = {agent::ProviderKind::Anthropic, {}};
    config.anthropic_key = "sk-ant-worker";
    config.model_choice = "claude-sonnet-4-6";
    config.mods_dir = mods.string();
    config.active_target = {agent::TargetKind::Mod, "pong"};
    agent::WorkerSetup setup;
    setup.cli_folders = {dir.path() / "no-programs"};
    setup.endpoints = {server.url(""), server.url(""), server.url(""), server.url("")};
    setup.tools = std::make_shared<ToolBox>();
    auto handle = agent::spawn_agent(std::move(config), std::move(setup));
    ASSERT_TRUE(test::wait_until([&] { return handle->output->poll() == 2; }, "the sessions listing"));
    host::drain_concat_strings(*handle->output);
    auto turn = [&](std::string_view message, const std::function<void()>& meanwhile) {
        agent::agent_send_message(*handle, std::string(message));
        std::string output;
        meanwhile();
        EXPECT_TRUE(test::wait_until(
            [&] {
                output += host::drain_concat_strings(*handle->output);
                return handle->output->poll() == 2;
            },
            "the turn's end"));
        return output + host::drain_concat_strings(*handle->output);
    };

    const std::string first = turn("fetch the page", [&] {
        ASSERT_TRUE(test::wait_until(
            [&] {
                const json seen = requests();
                return !seen.empty() && seen.back()["path"] == "/page";
            },
            "the tool's request"));
        handle->cancel->store(true);
    });
    EXPECT_TRUE(first.ends_with("\n→ curl ...\nHTTP 200\n" + page + "\n\n[Cancelled]")) << first;
    EXPECT_EQ(requests().size(), 3u) << "the model was asked again after the cancel";

    const std::string second = turn("is that all?", [] {});
    EXPECT_EQ(second, "Here it is.");
    const json seen = requests();
    ASSERT_EQ(seen.size(), 4u);
    const json messages = json::parse(seen[3]["body"].get<std::string>())["messages"];
    ASSERT_EQ(messages.size(), 6u) << messages.dump(2);
    EXPECT_EQ(messages[5], (json{{"role", "user"}, {"content", "is that all?"}}));
    // Each call has its result, the curl call's the whole page.
    for (size_t at : {1u, 3u}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(messages[at]["role"], "assistant");
        const json& use = messages[at]["content"].back();
        ASSERT_EQ(use["type"], "tool_use");
        const json& result = messages[at + 1]["content"].at(0);
        EXPECT_EQ(result["type"], "tool_result");
        EXPECT_EQ(result["tool_use_id"], use["id"]);
    }
    EXPECT_EQ(messages[4]["content"][0]["content"][0]["text"], "HTTP 200\n" + page);
}

}  // namespace
}  // namespace quorvane::agent_tools
