#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane::test {

// A CA and a server certificate for 127.0.0.1 signed by it, made by the openssl CLI in `dir`.
struct TestCertificates {
    std::filesystem::path ca;    // PEM of the CA alone: what SSL_CERT_FILE names
    std::filesystem::path cert;  // the server's certificate
    std::filesystem::path key;
};

inline void run_openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
    core::Command command;
    command.program = "openssl";
    command.args = std::move(args);
    command.cwd = dir;
    core::RunOptions options;
    options.time_limit = std::chrono::milliseconds(60'000);
    auto out = core::Subprocess::run(command, options);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(out->status.success()) << out->err;
}

inline TestCertificates make_test_certificates(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), ec.begin(), ec.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    run_openssl(dir, with({"req", "-x509"}, {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                             "/CN=Fetch Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
    run_openssl(dir, with({"req"}, {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}));
    write_text(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    run_openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

// A Python test server (tests/fixtures/host/*.py, or another folder's script named with its
// folder, "agent/x.py", "update/update_server.py") on 127.0.0.1, killed when dropped. It prints
// "<http port> <https port>" first, then lines the test may wait for.
class TestServer {
public:
    TestServer(std::string_view script, std::vector<std::string> args = {}) {
        core::Command command;
        command.program = system_python();
        const std::string relative =
            script.find('/') == std::string_view::npos ? "host/" + std::string(script) : std::string(script);
        command.arg(fixture_source(relative).string());
        for (auto& a : args) command.arg(a);
        auto started = core::Subprocess::start(command);
        if (!started.ok()) {
            ADD_FAILURE() << started.error().to_string();
            return;
        }
        m_process.emplace(std::move(started).value());
        auto line = next_line();
        if (!line) {
            ADD_FAILURE() << "the test server printed no ports: " << m_process->stderr_text();
            return;
        }
        size_t space = line->find(' ');
        m_http_port = uint16_t(std::stoi(line->substr(0, space)));
        if (space != std::string::npos) m_https_port = uint16_t(std::stoi(line->substr(space + 1)));
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_http_port) + std::string(path);
    }
    std::string tls_url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(m_https_port) + std::string(path);
    }

    // The next line the server printed, waiting at most `wait`.
    std::optional<std::string> next_line(std::chrono::milliseconds wait = std::chrono::milliseconds(30'000)) {
        if (!m_process) return std::nullopt;
        auto line = m_process->read_line(wait);
        if (!line.ok()) return std::nullopt;
        return *line;
    }
    // Reads lines until one equals `text`; false when none came within `wait` each.
    bool wait_for_line(std::string_view text, std::chrono::milliseconds wait = std::chrono::milliseconds(30'000)) {
        while (auto line = next_line(wait))
            if (*line == text) return true;
        return false;
    }

private:
    std::optional<core::Subprocess> m_process;
    uint16_t m_http_port = 0;
    uint16_t m_https_port = 0;
};

}  // namespace quorvane::test
