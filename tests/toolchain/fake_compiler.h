#pragma once
// A tool folder holding the fake compiler (tests/fixtures/toolchain/fake_asc.py) as `asc` and,
// when asked, as `asc-daemon`, with its behaviour file and the record of the compiles it ran.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorvane::test {

enum class Daemon { No, Yes };

class FakeCompiler {
public:
    explicit FakeCompiler(Daemon daemon) {
        const auto script = fixture_source("toolchain/fake_asc.py");
        std::filesystem::copy_file(script, folder() / "asc");
        if (daemon == Daemon::Yes) std::filesystem::copy_file(script, folder() / "asc-daemon");
    }
    const std::filesystem::path& folder() const { return m_dir.path(); }

    // behaviour.json, read by the fake at every compile.
    void behave(const nlohmann::json& behaviour) { write_text(folder() / "behaviour.json", behaviour.dump()); }

    // Every compile so far, oldest first: {"argv", "cwd", "env", "via"}.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder() / "calls.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Lets a compile held in the folder named `name` go on.
    void release(std::string_view name) const { write_text(folder() / ("release-" + std::string(name)), ""); }
    // The most compiles that ran at once, from the marks of mark_running.
    size_t most_running() const {
        std::ifstream in(folder() / "running.log");
        size_t running = 0, most = 0;
        for (std::string line; std::getline(in, line);) {
            if (line == "+") most = std::max(most, ++running);
            if (line == "-" && running > 0) --running;
        }
        return most;
    }
    size_t daemon_spawns() const { return pids_in("daemon_spawns.log").size(); }
    // Every daemon started, oldest first.
    std::vector<int> daemon_pids() const { return pids_in("daemon_spawns.log"); }
    // The processes compiles started of their own (behaviour "helper"), oldest first.
    std::vector<int> helper_pids() const { return pids_in("helpers.log"); }

private:
    // One pid a line; each line is written whole.
    std::vector<int> pids_in(std::string_view log) const {
        std::ifstream in(folder() / log);
        std::vector<int> pids;
        for (std::string line; std::getline(in, line);) pids.push_back(std::stoi(line));
        return pids;
    }
    TempDir m_dir;
};

}  // namespace quorvane::test
