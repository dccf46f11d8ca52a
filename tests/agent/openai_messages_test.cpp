#include "agent/openai_messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::agent {
namespace {

using nlohmann::json;

const json system_message = {{"role", "system"}, {"content", "PROMPT"}};

json user(json content) { return {{"role", "user"}, {"content", std::move(content)}}; }
json assistant(json content) { return {{"role", "assistant"}, {"content", std::move(content)}}; }
json text(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }
json tool_use(std::string id, std::string name, json input) {
    return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}
json tool_result(std::string id, json content) {
    return {{"type", "tool_result"}, {"tool_use_id", std::move(id)}, {"content", std::move(content)}};
}
json image() {
    return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBOR"}}}};
}
json call(std::string id, std::string name, std::string arguments) {
    return {{"id", std::move(id)},
            {"type", "function"},
            {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}
json tool_message(std::string id, std::string content) {
    return {{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(content)}};
}

TEST(ToOpenAiMessages, ConvertsTheRecordsEdgeCases) {
    struct Case {
        std::string name;
        std::vector<json> history;
        json converted;  // after the system message
    };
    const Case cases[] = {
        {"one user text", {user("hi")}, {{{"role", "user"}, {"content", "hi"}}}},
        {"text and a call",
         {assistant({text("Reading."), tool_use("t1", "read_file", {{"path", "main.ts"}})})},
         {{{"role", "assistant"},
           {"content", "Reading."},
           {"tool_calls", {call("t1", "read_file", R"({"path":"main.ts"})")}}}}},
        {"only a call",
         {assistant({tool_use("t2", "list_files", json::object())})},
         {{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("t2", "list_files", "{}")}}}}},
        {"two texts", {assistant({text("a"), text("b")})}, {{{"role", "assistant"}, {"content", "ab"}}}},
        {"no text and no call", {assistant({image()})}, {{{"role", "assistant"}, {"content", ""}}}},
        {"string, null, number and missing inputs",
         {assistant({tool_use("s", "x", R"({"raw": 1})"), tool_use("n", "y", nullptr), tool_use("d", "z", 4),
                     {{"type", "tool_use"}, {"id", 9}, {"name", "w"}}})},
         {{{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls", {call("s", "x", R"({"raw": 1})"), call("n", "y", "{}"), call("d", "z", "{}"), call("", "w", "{}")}}}}},
        {"array input", {assistant({tool_use("a", "x", {1, 2})})},
         {{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("a", "x", "[1,2]")}}}}},
        {"a result of text, image, text",
         {user({tool_result("t1", {text("first"), image(), text("second")})})},
         {tool_message("t1", "first\nsecond")}},
        {"two results and a text, text first",
         {user({text("then this"), tool_result("a", "done"), tool_result("b", 7)})},
         {tool_message("a", "done"), tool_message("b", ""), {{"role", "user"}, {"content", "then this"}}}},
        {"texts joined by line breaks", {user({text("one"), image(), text("two")})},
         {{{"role", "user"}, {"content", "one\ntwo"}}}},
        {"a result without an id", {user({{{"type", "tool_result"}, {"content", json::array()}}})}, {tool_message("", "")}},
        {"neither results nor texts", {user({image(), {{"type", "document"}}})}, json::array()},
        {"system, unnamed and odd content",
         {{{"role", "system"}, {"content", "x"}}, {{"content", "x"}}, {{"role", 1}, {"content", "x"}}, user(5),
          assistant(nullptr), {{"role", "user"}}},
         json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json expected = json::array({system_message});
        for (const json& message : c.converted) expected.push_back(message);
        EXPECT_EQ(to_openai_messages(c.history, "PROMPT"), expected);
    }
}

TEST(ToOpenAiMessages, LeavesTheRecordAsItWas) {
    const std::vector<json> history = {user({tool_result("t", {text("a"), image()})}), assistant({tool_use("t", "x", {})})};
    const std::vector<json> before = history;
    (void)to_openai_messages(history, "");
    EXPECT_EQ(history, before);
}

}  // namespace
}  // namespace quorvane::agent
