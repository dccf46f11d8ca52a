#pragma once
// The fake coding-agent programs (tests/fixtures/agent/fake_cli.py) as a test sets them up: a bin
// folder holding claude, codex and gemini, small launchers that answer "--version" at once and
// hand everything else to the Python fake; a private temporary folder; the scenarios each
// program plays and the logs of what each run was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/http_test_server.h"
#include "support/test_support.h"

namespace quorvane::test {

class FakeCli {
public:
    using json = nlohmann::json;

    FakeCli() {
        for (const auto& folder : {bin(), tmp(), scenarios()}) std::filesystem::create_directories(folder);
        const std::string script = fixture_source("agent/fake_cli.py").string();
        for (const char* name : {"claude", "codex", "gemini"}) {
            const auto launcher = bin() / name;
            write_text(launcher, "#!/bin/sh\n"
                                 "if [ \"$1\" = --version ]; then echo \"" + std::string(name) + " 1.0 (fake)\"; exit 0; fi\n"
                                 "exec " + system_python() + " '" + script + "' " + name + " \"$@\"\n");
            ::chmod(launcher.c_str(), 0755);
        }
    }

    ~FakeCli() {
        for (auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    std::filesystem::path bin() const { return m_dir.path() / "bin"; }
    std::filesystem::path tmp() const { return m_dir.path() / "tmp"; }

    // PATH (the bin folder first), TMPDIR and the fake's own settings, for a child's environment.
    std::vector<std::pair<std::string, std::string>> env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"TMPDIR", tmp().string()},
                {"FAKE_CLI_DIR", scenarios().string()},
                {"FAKE_CLI_SCENARIOS", fixture_source("agent/cli").string()}};
    }

    // The same in this process, until the fake is dropped.
    void install_env() {
        for (const auto& [name, value] : env()) set_env(name, value);
    }
    // A variable of this process, put back when the fake is dropped; nothing unsets it.
    void set_env(const std::string& name, const std::optional<std::string>& value) {
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

    // The runs `program` plays from now on, one per start.
    void script(const std::string& program, const json& runs) {
        std::filesystem::remove(scenarios() / (program + ".count"));
        for (int n = 1; std::filesystem::exists(log_file(program, n)); ++n) std::filesystem::remove(log_file(program, n));
        write_text(scenarios() / (program + ".json"), runs.dump());
    }

    // How often `program` was started since it was scripted.
    int starts(const std::string& program) const {
        const auto counter = scenarios() / (program + ".count");
        return std::filesystem::exists(counter) ? std::stoi(read_text(counter)) : 0;
    }

    // What run `n` (from 1) of `program` was given: {argv, cwd, stdin, env, pid, child_pid}.
    json log(const std::string& program, int n = 1) const {
        const auto file = log_file(program, n);
        if (!std::filesystem::exists(file)) return json();
        return json::parse(read_text(file), nullptr, false);
    }

    static bool has_env(const json& log, std::string_view name) {
        for (const auto& entry : log["env"])
            if (entry == name) return true;
        return false;
    }

private:
    std::filesystem::path scenarios() const { return m_dir.path() / "fake"; }
    std::filesystem::path log_file(const std::string& program, int n) const {
        return scenarios() / (program + "." + std::to_string(n) + ".log");
    }

    TempDir m_dir;
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace quorvane::test
