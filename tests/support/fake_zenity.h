#pragma once
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace quorvane::test {

// tests/fixtures/platform/fake_zenity installed as `zenity` in a folder of its own: put that
// folder first on PATH, give the answers, and read back the argv of every run.
class FakeZenity {
public:
    FakeZenity() {
        std::filesystem::create_directories(bin_dir());
        std::filesystem::create_symlink(fixture_source("platform/fake_zenity"), bin_dir() / "zenity");
        answer(nlohmann::json::array());
    }

    std::filesystem::path bin_dir() const { return m_dir.path() / "bin"; }
    std::filesystem::path log_file() const { return m_dir.path() / "calls.jsonl"; }
    std::filesystem::path script_file() const { return m_dir.path() / "answers.json"; }

    // The answers of the next runs, in order (the fake's own comment lists the forms).
    void answer(const nlohmann::json& answers) {
        write_text(script_file(), answers.dump());
        std::filesystem::remove(log_file());
    }
    // The picked file of each coming run, or nullptr for a cancel.
    void pick(const std::vector<std::optional<std::filesystem::path>>& files) {
        nlohmann::json answers = nlohmann::json::array();
        for (const auto& file : files)
            answers.push_back(file ? nlohmann::json{{"path", file->string()}} : nlohmann::json{{"cancel", true}});
        answer(answers);
    }

    // The variables a process needs to find the fake, with a dummy display.
    std::vector<std::pair<std::string, std::string>> env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"DISPLAY", ":fake"},
                {"FAKE_ZENITY_LOG", log_file().string()},
                {"FAKE_ZENITY_SCRIPT", script_file().string()}};
    }
    void install(ScopedEnv& scoped) const {
        for (const auto& [name, value] : env()) scoped.set(name.c_str(), value);
    }

    // The arguments (after the program name) of every run so far.
    std::vector<std::vector<std::string>> calls() const { return field<std::vector<std::string>>("argv"); }
    std::vector<int> pids() const { return field<int>("pid"); }

private:
    template <typename T>
    std::vector<T> field(const char* name) const {
        std::vector<T> out;
        if (!std::filesystem::exists(log_file())) return out;
        const std::string text = read_text(log_file());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
            if (!line.is_discarded()) out.push_back(line.at(name).get<T>());
            start = end + 1;
        }
        return out;
    }
    TempDir m_dir;
};

}  // namespace quorvane::test
