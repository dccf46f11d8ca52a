#pragma once
// The fake model service (tests/fixtures/agent/model_server.py) as an end-to-end test scripts it:
// OpenAI-style streamed replies, as a custom endpoint gets them, and what the fake was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/http_client.h"
#include "host/http_test_server.h"
#include "test_support.h"

namespace quorvane::test {

class ModelFake {
public:
    using json = nlohmann::json;

    ModelFake() {
        auto client = host::HttpClient::create();
        if (!client) ADD_FAILURE() << client.error().to_string();
        else m_client = std::move(client).value();
    }

    // The provider word of a custom endpoint at the fake.
    std::string provider() const { return "custom:" + m_server.url("/v1/"); }
    // An address at the fake: url("") is its origin.
    std::string url(std::string_view path) const { return m_server.url(path); }

    // The replies the next requests get, in order.
    void script(const std::vector<json>& replies) {
        host::HttpRequest request{host::HttpMethod::Post, m_server.url("/script"), {}, {}};
        const std::string text = json(replies).dump();
        request.body.assign(text.begin(), text.end());
        auto sent = send(request);
        EXPECT_EQ(sent.status, 200) << "scripting the fake";
    }

    // Lets the replies held under `name` go on.
    void release(const std::string& name) {
        host::HttpRequest request{host::HttpMethod::Post, m_server.url("/release"), {}, {}};
        request.body.assign(name.begin(), name.end());
        EXPECT_EQ(send(request).status, 200) << "releasing " << name;
    }

    // Every request the fake was sent: {method, path, headers: [[name, value]], body}.
    json requests() {
        auto got = send({host::HttpMethod::Get, m_server.url("/requests"), {}, {}});
        return json::parse(std::string(got.body.begin(), got.body.end()), nullptr, false);
    }

    static bool has_header(const json& request, std::string_view name) {
        for (const auto& header : request["headers"]) {
            std::string seen = header[0].get<std::string>();
            for (char& c : seen) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (seen == name) return true;
        }
        return false;
    }

    // The tool results a chat request carries, in order.
    static std::vector<std::string> tool_results(const json& request) {
        std::vector<std::string> results;
        const json body = json::parse(request.value("body", ""), nullptr, false);
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return results;
        for (const auto& message : body["messages"])
            if (message.value("role", "") == "tool" && message.contains("content") && message["content"].is_string())
                results.push_back(message["content"].get<std::string>());
        return results;
    }

    // One event line of a stream.
    static json event(const json& value) { return {{"data", "data: " + value.dump() + "\n\n"}}; }
    static json done() { return {{"data", "data: [DONE]\n\n"}}; }

    // A streamed text answer, one delta per piece; `delay` seconds before the first.
    static json says(const std::vector<std::string>& pieces, double delay = 0) {
        json parts = json::array();
        for (const auto& piece : pieces) parts.push_back(event({{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}));
        if (!parts.empty() && delay > 0) parts[0]["delay"] = delay;
        parts.push_back(event({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}));
        parts.push_back(done());
        return {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"parts", parts}};
    }

    struct Call {
        std::string name;
        json arguments;
    };
    // A streamed answer that calls tools, all in one reply.
    static json calls(const std::vector<Call>& called) {
        json parts = json::array();
        for (size_t i = 0; i < called.size(); ++i) {
            json tool = {{"index", i},
                         {"id", "call_" + std::to_string(i) + "_" + called[i].name},
                         {"type", "function"},
                         {"function", {{"name", called[i].name}, {"arguments", called[i].arguments.dump()}}}};
            parts.push_back(event({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {tool}}}}}}}}));
        }
        parts.push_back(event({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}));
        parts.push_back(done());
        return {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"parts", parts}};
    }

    // `reply`, sent only once the test releases `name`: a stall of the test's choosing.
    static json held(json reply, const std::string& name) {
        reply["hold"] = name;
        return reply;
    }

    // A stream that starts and is cut off: the client sees an unexpected end.
    static json dropped() {
        return {{"status", 200},
                {"headers", {{"Content-Type", "text/event-stream"}}},
                {"framing", "length"},
                {"parts", {{{"data", ": keep-alive\n"}}}},
                {"drop", true}};
    }

private:
    host::HttpResponse send(const host::HttpRequest& request) {
        if (!m_client) return {};
        auto got = m_client->send(request, {64 << 20, std::chrono::seconds(30)});
        if (!got) {
            ADD_FAILURE() << "the fake model service: " << got.error().to_string();
            return {};
        }
        return std::move(got).value();
    }

    TestServer m_server{"agent/model_server.py"};
    std::shared_ptr<host::HttpClient> m_client;
};

}  // namespace quorvane::test
