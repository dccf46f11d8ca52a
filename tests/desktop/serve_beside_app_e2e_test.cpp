// `quorvane serve` beside the desktop app serving the same service folder, as a user runs them:
// the app started headless and its agent starting the service, then `serve` on its own port.
// Visits sent to both, one after the other and then all at once, are each counted once in the
// folder's kv.json, and every one that is refused says why.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess.h"
#include "desktop/agent_e2e.h"
#include "services/raw_http.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentConsole;
using test::ModelFake;

constexpr auto serve_start_limit = std::chrono::seconds(60);

test::RawReply visit(uint16_t port, const std::string& path) {
    return test::http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The number in the first match of `pattern` (one group) in `text`; 0 without one.
uint16_t port_in(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return 0;
    return static_cast<uint16_t>(std::stoi(match[1]));
}

class ServeBesideTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path build = services() / "visits" / "build";
        fs::create_directories(build);
        fs::copy_file(test::fixture("desktop/service_visits.wasm"), build / "visits.wasm");
        ASSERT_TRUE(m_app.use_fake_model());
        m_app.fake().script({
            ModelFake::calls({{"todo_add", {{"tasks", "Serve the visits"}}}}),
            ModelFake::calls({{"run_service", {{"name", "visits"}, {"port", 0}}}}),
            ModelFake::says({"Serving visits."}),
        });
        m_app.enter("serve the visits");
        ASSERT_TRUE(m_app.wait_for_last_log("Serving visits."));
        const std::vector<std::string> results = ModelFake::tool_results(m_app.fake().requests().at(2));
        ASSERT_EQ(results.size(), 2u);
        m_app_port = port_in(results[1], "Service 'visits' running on port ([0-9]+)");
        ASSERT_NE(m_app_port, 0) << results[1];
    }

    fs::path services() const { return m_app.folder() / "services"; }
    fs::path data() const { return services() / "visits" / "data"; }

    // `quorvane serve visits` from the app's own folder, with `config` as its quorvane.toml.
    core::Command serve_command(const std::string& config) {
        test::write_text(m_app.folder() / "quorvane.toml", config);
        return test::exe_command(m_app.folder() / "quorvane", m_app.folder(), m_app.folder() / "home",
                                 {"serve", "visits"});
    }

    AgentConsole m_app;
    uint16_t m_app_port = 0;
};

TEST_F(ServeBesideTheApp, EveryVisitAnsweredIsCountedOnceAndEveryRefusalSaysWhy) {
    auto served = TRY_OR_FAIL(core::Subprocess::start(serve_command("[services.visits]\nport = 0\n"), core::StdinMode::Null));
    ASSERT_TRUE(test::wait_until(
        [&] { return served.stderr_text().find(" service(s) running.") != std::string::npos || served.try_wait(); },
        "serve's ready line", serve_start_limit));
    const uint16_t serve_port = port_in(served.stderr_text(), "started service 'visits' on port ([0-9]+)");
    ASSERT_NE(serve_port, 0) << served.stderr_text();
    const uint16_t ports[] = {m_app_port, serve_port};

    // One at a time, to each in turn: each sees the count the other left.
    constexpr size_t alternating_visits = 200;
    for (size_t i = 0; i < alternating_visits; ++i) {
        const test::RawReply reply = visit(ports[i % 2], "/count");
        ASSERT_EQ(reply.status, 200) << "visit " << i << ": " << reply.body;
        ASSERT_EQ(reply.body.size(), i + 1) << "visit " << i << " to port " << ports[i % 2];
    }

    // All at once, half to each.
    constexpr size_t burst_visits = 400;
    constexpr size_t clients = 40;
    std::vector<test::RawReply> replies(burst_visits);
    std::vector<std::thread> senders;
    for (size_t c = 0; c < clients; ++c)
        senders.emplace_back([&, c] {
            for (size_t i = c; i < burst_visits; i += clients) replies[i] = visit(ports[i % 2], "/v/" + std::to_string(i));
        });
    for (auto& sender : senders) sender.join();

    const json stored = json::parse(test::read_text(data() / "kv.json"), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.value("count", ""), std::string(alternating_visits, 'x'));
    size_t answered = 0, busy = 0, failed_writes = 0;
    for (size_t i = 0; i < burst_visits; ++i) {
        SCOPED_TRACE("visit " + std::to_string(i));
        const std::string key = "/v/" + std::to_string(i);
        const test::RawReply& reply = replies[i];
        if (reply.status == 200) {
            ++answered;
            EXPECT_EQ(reply.body, "ok");
            EXPECT_EQ(stored.value(key, ""), "1");
            continue;
        }
        // A refusal is stored nowhere and says why.
        EXPECT_FALSE(stored.contains(key));
        if (reply.status == 503) {
            ++busy;
            EXPECT_NE(reply.body.find("service busy"), std::string::npos) << reply.body;
        } else {
            ++failed_writes;
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.body, "kv_set failed");
        }
    }
    EXPECT_EQ(stored.size(), answered + 1);  // the visits stored, and the count
    std::printf("burst: %zu answered, %zu busy, %zu failed writes\n", answered, busy, failed_writes);

    ASSERT_EQ(::kill(served.pid(), SIGTERM), 0);
    EXPECT_EQ(TRY_OR_FAIL(served.wait(std::chrono::seconds(60))).code, 0);
    // A failed write's line carries the system's reason after the step that failed.
    const std::string logs = served.stderr_text() + m_app.log_text();
    EXPECT_EQ(test::ConsoleSession::occurrences(logs, "[KV] set failed: "), failed_writes) << logs;
    const std::regex with_reason(R"(\[KV\] set failed: [a-z]+ [^\n]*: [A-Z][^\n]*)");
    EXPECT_EQ(size_t(std::distance(std::sregex_iterator(logs.begin(), logs.end(), with_reason), std::sregex_iterator())),
              failed_writes);

    // The app's port asked of serve: the refusal names the app's process.
    const core::Output in_the_way = TRY_OR_FAIL(core::Subprocess::run(
        serve_command("[services.visits]\nport = " + std::to_string(m_app_port) + "\n"), {.time_limit = std::chrono::seconds(60)}));
    EXPECT_EQ(in_the_way.status.code, 1);
    EXPECT_NE(in_the_way.err.find("Address already in use (os error 98); held by process " + std::to_string(m_app.pid()) +
                                  " (quorvane)"),
              std::string::npos)
        << in_the_way.err;

    const auto status = m_app.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvane
