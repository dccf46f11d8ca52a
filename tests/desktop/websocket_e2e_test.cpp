#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "desktop/storage_shell_run.h"
#include "test_support.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A headless run of a shell that opens the WebSocket URL in its storage entry "ws.url", sends
// one text and stores the first message or error it polls as "ws.result".
class HeadlessWebSocket : public test::StorageShellRun {
protected:
    HeadlessWebSocket() : StorageShellRun("desktop/shell_ws_storage.wasm", "ws.url", "ws.result", "ws_test_server.py") {}
};

TEST_F(HeadlessWebSocket, AShellGetsItsTextEchoed) {
    start("ws" + m_server.url("/echo").substr(4));
    auto stored = result();
    ASSERT_TRUE(stored);
    ASSERT_GE(stored->size(), 8u);
    EXPECT_EQ(test::stored_word(*stored, 0), 2u);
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
