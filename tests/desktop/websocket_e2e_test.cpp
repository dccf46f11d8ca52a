#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "desktop/exe_folder.h"
#include "host/http_test_server.h"
#include "test_support.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A headless run of a shell that opens the WebSocket URL in its storage entry "ws.url", sends
// one text and stores the first message or error it polls as "ws.result".
class HeadlessWebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.add_shell("desktop/shell_ws_storage.wasm");
        fs::create_directories(storage());
    }
    fs::path storage() const { return m_folder.path() / "mods" / "storage"; }
    void start(const std::string& url) {
        test::write_text(storage() / "ws.url", url);
        core::Command command = m_folder.command({"--headless"});
        // The caller's extra CA bundle must not change what the run trusts.
        command.remove_env("SSL_CERT_FILE");
        auto started = core::Subprocess::start(command);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        m_run.emplace(std::move(started).value());
    }
    std::string say(const std::string& line) {
        EXPECT_OK(m_run->write_stdin(line + "\n", 10s));
        auto reply = m_run->read_line(60s);
        return reply.ok() && *reply ? **reply : std::string("(no reply)");
    }
    std::optional<std::string> result() {
        auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(storage() / "ws.result")) return test::read_text(storage() / "ws.result");
            EXPECT_EQ(say("tick 5"), "[ok] tick 5 frames");
        }
        return std::nullopt;
    }

    test::ExeFolder m_folder;
    test::TestServer m_server{"ws_test_server.py"};
    std::optional<core::Subprocess> m_run;
};

uint32_t word(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST_F(HeadlessWebSocket, AShellGetsItsTextEchoed) {
    start("ws" + m_server.url("/echo").substr(4));
    auto stored = result();
    ASSERT_TRUE(stored);
    ASSERT_GE(stored->size(), 8u);
    EXPECT_EQ(word(*stored, 0), 2u);
    EXPECT_EQ(stored->substr(8), "hello from the shell");
    EXPECT_EQ(say("q"), "[ok] bye");
    auto status = m_run->wait(30s);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0) << m_run->stderr_text();
}

TEST_F(HeadlessWebSocket, QuittingWithALiveConnectionExitsCleanly) {
    start("ws" + m_server.url("/record").substr(4));
    EXPECT_EQ(say("tick 2"), "[ok] tick 2 frames");
    ASSERT_TRUE(m_server.wait_for_line("recv hello from the shell"));
    EXPECT_EQ(say("q"), "[ok] bye");
    auto status = m_run->wait(30s);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0) << m_run->stderr_text();
    EXPECT_TRUE(m_server.wait_for_line("closed 1001 0"));
    EXPECT_EQ(m_run->stderr_text().find("still running"), std::string::npos) << m_run->stderr_text();
}

}  // namespace
}  // namespace quorvane
