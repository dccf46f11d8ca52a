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

// A headless run of a shell that fetches the URL in its storage entry "fetch.url" and stores
// what it polled as "fetch.result", driven from its console a few frames at a time.
class HeadlessFetch : public test::StorageShellRun {
protected:
    HeadlessFetch() : StorageShellRun("desktop/shell_fetch_storage.wasm", "fetch.url", "fetch.result", "http_test_server.py") {}
};

TEST_F(HeadlessFetch, AShellFetchesAcrossFrames) {
    start(m_server.url("/status/201"));
    auto stored = result();
    ASSERT_TRUE(stored);
    ASSERT_GE(stored->size(), 12u);
    EXPECT_EQ(test::stored_word(*stored, 0), 1u);    // done
    EXPECT_EQ(test::stored_word(*stored, 4), 201u);  // status
    EXPECT_EQ(test::stored_word(*stored, 8), 10u);   // body length
    EXPECT_EQ(stored->substr(12), "status 201");
    auto status = quit();
    EXPECT_EQ(status.code, 0) << m_run->stderr_text();
}

TEST_F(HeadlessFetch, AFetchThatFailsIsReportedInTheLog) {
    start("file:///etc/passwd");
    auto stored = result();
    ASSERT_TRUE(stored);
    EXPECT_EQ(int32_t(test::stored_word(*stored, 0)), -1);
    quit();
    EXPECT_NE(m_run->stderr_text().find("http_fetch handle 1 errored: send: only http and https URLs are allowed"),
              std::string::npos)
        << m_run->stderr_text();
}

TEST_F(HeadlessFetch, QuittingDuringAFetchToASilentServerExitsCleanly) {
    start(m_server.url("/silent"));
    EXPECT_EQ(say("tick 2"), "[ok] tick 2 frames");
    ASSERT_TRUE(m_server.wait_for_line("silent"));
    auto status = quit();
    EXPECT_EQ(status.code, 0) << m_run->stderr_text();
    EXPECT_EQ(m_run->stderr_text().find("still running"), std::string::npos) << m_run->stderr_text();
    EXPECT_FALSE(fs::exists(storage() / "fetch.result"));
}

}  // namespace
}  // namespace quorvane
