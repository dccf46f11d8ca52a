#pragma once
// A headless run of a shell that reads its request from one storage entry and stores what it
// got as another, driven from its console a few frames at a time against a local test server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/exe_folder.h"
#include "host/http_test_server.h"
#include "test_support.h"

namespace quorvane::test {

class StorageShellRun : public ::testing::Test {
protected:
    StorageShellRun(std::string_view shell, std::string request_key, std::string result_key, std::string_view server)
        : m_request_key(std::move(request_key)), m_result_key(std::move(result_key)), m_server(std::string(server)) {
        m_folder.add_shell(shell);
        std::filesystem::create_directories(storage());
    }
    std::filesystem::path storage() const { return m_folder.path() / "mods" / "storage"; }

    void start(const std::string& request) {
        write_text(storage() / m_request_key, request);
        core::Command command = m_folder.command({"--headless"});
        // The caller's extra CA bundle must not change what the run trusts.
        command.remove_env("SSL_CERT_FILE");
        auto started = core::Subprocess::start(command);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        m_run.emplace(std::move(started).value());
    }
    // Sends one console line and returns its reply.
    std::string say(const std::string& line) {
        using namespace std::chrono_literals;
        EXPECT_OK(m_run->write_stdin(line + "\n", 10s));
        auto reply = m_run->read_line(60s);
        return reply.ok() && *reply ? **reply : std::string("(no reply)");
    }
    // What the shell stored, running frames until it does (bounded).
    std::optional<std::string> result() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(storage() / m_result_key)) return read_text(storage() / m_result_key);
            EXPECT_EQ(say("tick 5"), "[ok] tick 5 frames");
        }
        return std::nullopt;
    }
    core::ExitStatus quit() {
        EXPECT_EQ(say("q"), "[ok] bye");
        auto status = m_run->wait(std::chrono::seconds(30));
        EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().to_string());
        return status.ok() ? *status : core::ExitStatus{};
    }

    std::string m_request_key, m_result_key;
    ExeFolder m_folder;
    TestServer m_server;
    std::optional<core::Subprocess> m_run;
};

// The little-endian word at `at` of a stored result.
inline uint32_t stored_word(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

}  // namespace quorvane::test
