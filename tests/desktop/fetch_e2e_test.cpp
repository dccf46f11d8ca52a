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

// A headless run of a shell that fetches the URL in its storage entry "fetch.url" and stores
// what it polled as "fetch.result", driven from its console a few frames at a time.
class HeadlessFetch : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.add_shell("desktop/shell_fetch_storage.wasm");
        fs::create_directories(storage());
    }
    fs::path storage() const { return m_folder.path() / "mods" / "storage"; }
    void start(const std::string& url) {
        test::write_text(storage() / "fetch.url", url);
        core::Command command = m_folder.command({"--headless"});
        // The caller's extra CA bundle must not change what the run trusts.
        command.remove_env("SSL_CERT_FILE");
        auto started = core::Subprocess::start(command);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        m_run.emplace(std::move(started).value());
    }
    // Sends one console line and returns its reply.
    std::string say(const std::string& line) {
        EXPECT_OK(m_run->write_stdin(line + "\n", 10s));
        auto reply = m_run->read_line(60s);
        return reply.ok() && *reply ? **reply : std::string("(no reply)");
    }
    // What the shell stored once its fetch left Pending, running frames until then (bounded).
    std::optional<std::string> result() {
        auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(storage() / "fetch.result")) return test::read_text(storage() / "fetch.result");
            EXPECT_EQ(say("tick 5"), "[ok] tick 5 frames");
        }
        return std::nullopt;
    }
    core::ExitStatus quit() {
        EXPECT_EQ(say("q"), "[ok] bye");
        auto status = m_run->wait(30s);
        EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().to_string());
        return status.ok() ? *status : core::ExitStatus{};
    }

    test::ExeFolder m_folder;
    test::TestServer m_server{"http_test_server.py"};
    std::optional<core::Subprocess> m_run;
};

uint32_t word(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST_F(HeadlessFetch, AShellFetchesAcrossFrames) {
    start(m_server.url("/status/201"));
    auto stored = result();
    ASSERT_TRUE(stored);
    ASSERT_GE(stored->size(), 12u);
    EXPECT_EQ(word(*stored, 0), 1u);    // done
    EXPECT_EQ(word(*stored, 4), 201u);  // status
    EXPECT_EQ(word(*stored, 8), 10u);   // body length
    EXPECT_EQ(stored->substr(12), "status 201");
    auto status = quit();
    EXPECT_EQ(status.code, 0) << m_run->stderr_text();
}

TEST_F(HeadlessFetch, AFetchThatFailsIsReportedInTheLog) {
    start("file:///etc/passwd");
    auto stored = result();
    ASSERT_TRUE(stored);
    EXPECT_EQ(int32_t(word(*stored, 0)), -1);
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
