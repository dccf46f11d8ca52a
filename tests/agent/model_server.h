#pragma once
// The fake model service (tests/fixtures/agent/model_server.py) for the agent's own tests: the
// replies its next requests get, what it was sent, and the holds it keeps until released.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/http_client.h"
#include "host/http_test_server.h"
#include "support/test_support.h"

namespace quorvane::test {

class ModelServer {
public:
    using json = nlohmann::json;

    ModelServer() {
        auto client = host::HttpClient::create();
        if (!client) ADD_FAILURE() << client.error().to_string();
        else m_client = std::move(client).value();
    }

    // The origin, as the endpoints of a provider take it.
    std::string origin() const { return m_server.url(""); }

    // The replies the next requests get, in order.
    void script(const std::vector<json>& replies) { EXPECT_EQ(post("/script", json(replies).dump()), 200); }
    // Lets the replies held under `name` go on.
    void release(const std::string& name) { EXPECT_EQ(post("/release", name), 200); }

    // Every request the fake was sent: {method, path, headers: [[name, value]], body}.
    json requests() {
        if (!m_client) return json::array();
        auto got = m_client->send({host::HttpMethod::Get, m_server.url("/requests"), {}, {}},
                                  {64 << 20, std::chrono::seconds(30)});
        if (!got) {
            ADD_FAILURE() << got.error().to_string();
            return json::array();
        }
        return json::parse(std::string(got->body.begin(), got->body.end()), nullptr, false);
    }

    // The headers of a recorded request that the caller set itself, "Name: value", in order.
    static std::vector<std::string> own_headers(const json& request) {
        std::vector<std::string> lines;
        for (const auto& header : request["headers"]) {
            const std::string name = header[0];
            if (name != "Host" && name != "Accept" && name != "Content-Length")
                lines.push_back(name + ": " + header[1].get<std::string>());
        }
        return lines;
    }

    // A reply of server-sent event lines, each followed by a blank line.
    static json events(const std::vector<std::string>& lines, int status = 200) {
        json parts = json::array();
        for (const auto& line : lines) parts.push_back({{"data", line + "\n\n"}});
        return {{"status", status}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"parts", parts}};
    }

private:
    int post(const std::string& path, const std::string& body) {
        if (!m_client) return 0;
        host::HttpRequest request{host::HttpMethod::Post, m_server.url(path), {}, {}};
        request.body.assign(body.begin(), body.end());
        auto sent = m_client->send(request, {1 << 20, std::chrono::seconds(30)});
        if (!sent) ADD_FAILURE() << sent.error().to_string();
        return sent ? sent->status : 0;
    }

    TestServer m_server{"agent/model_server.py"};
    std::shared_ptr<host::HttpClient> m_client;
};

}  // namespace quorvane::test
