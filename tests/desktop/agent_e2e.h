#pragma once
// The bundled shell's agent console through the executable, run headless as a new user would:
// a mods folder whose active mod is "pong", the console opened with the grave accent key, and
// every line typed and entered as a user types it. The agent talks to the fake model service as
// a custom endpoint once `use_fake_model()` has typed the provider command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "desktop/model_fake.h"
#include "test_support.h"

namespace quorvane::test {

// The grid rows of the console: 0-35 the log, 36 the status, 37 the prompt.
inline constexpr size_t console_log_rows = 36;
inline constexpr size_t console_status_row = 36;
inline constexpr size_t console_prompt_row = 37;

inline std::string trimmed_right(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

class AgentConsole {
public:
    inline static const std::string pong_source = "export function mod_update(): void { /* pong */ }\n";

    AgentConsole() {
        std::filesystem::copy_file(build_dir() / "quorvane.wasm", m_folder.path() / "quorvane.wasm");
        write_text(mods() / ".active", "pong");
        write_text(pong() / "main.ts", pong_source);
        std::vector<std::pair<std::string, std::string>> env;
        // The agent must start without keys of the caller's own.
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
            env.emplace_back(name, "");
        m_session.emplace(m_folder, std::move(env));
        EXPECT_EQ(say("tilde"), "[ok] tilde");
        EXPECT_EQ(say("tick 20"), "[ok] tick 20 frames");
    }

    std::filesystem::path mods() const { return m_folder.path() / "mods"; }
    std::filesystem::path pong() const { return mods() / "pong"; }
    ModelFake& fake() { return m_fake; }
    std::string log_text() const { return m_session->log_text(); }

    std::string say(const std::string& line) { return m_session->command(line); }

    // Types `text`, presses Enter and lets a frame take it.
    void enter(const std::string& text) {
        EXPECT_TRUE(say("type " + text).starts_with("[ok] typed ")) << text;
        EXPECT_EQ(say("enter"), "[ok] enter");
        EXPECT_EQ(say("tick 1"), "[ok] tick 1 frames");
    }

    // Points the agent at the fake; true when the console shows the provider's reply.
    bool use_fake_model() {
        enter("/provider " + m_fake.provider());
        return wait_for_log("LLM provider set to: " + m_fake.provider());
    }

    // The grid's rows, trailing blanks cut.
    std::vector<std::string> rows() {
        std::vector<std::string> grid = m_session->show();
        for (auto& row : grid) row = trimmed_right(std::move(row));
        return grid;
    }
    // The log rows shown, up to the last one that is not blank.
    std::vector<std::string> log_rows() {
        std::vector<std::string> grid = rows();
        if (grid.size() > console_log_rows) grid.resize(console_log_rows);
        while (!grid.empty() && grid.back().empty()) grid.pop_back();
        return grid;
    }

    // Runs frames until `condition` holds for the grid; false, with a failure naming `what`
    // and the last grid, when it never does within the limit.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& condition, std::string_view what) {
        std::vector<std::string> grid;
        const bool held = wait_until(
            [&] {
                grid = rows();
                return grid.empty() || condition(grid) || say("tick 2").empty();
            },
            what, console_reply_limit);
        if (held && !grid.empty() && condition(grid)) return true;
        std::string shown;
        for (const auto& row : grid) shown += row + "\n";
        ADD_FAILURE() << "waiting for " << what << "; the console shows:\n" << shown;
        return false;
    }

    // Until a log row equals `line`.
    bool wait_for_log(const std::string& line) {
        return wait_for(
            [&](const std::vector<std::string>& grid) {
                return std::find(grid.begin(), grid.begin() + std::min(grid.size(), console_log_rows), line) !=
                       grid.begin() + std::min(grid.size(), console_log_rows);
            },
            "the log row '" + line + "'");
    }

    // Until the last log row that is not blank equals `line`.
    bool wait_for_last_log(const std::string& line) {
        return wait_for(
            [&](const std::vector<std::string>& grid) {
                std::vector<std::string> log(grid.begin(), grid.begin() + std::min(grid.size(), console_log_rows));
                while (!log.empty() && log.back().empty()) log.pop_back();
                return !log.empty() && log.back() == line;
            },
            "the last log row '" + line + "'");
    }

    std::optional<core::ExitStatus> quit() { return m_session->quit(); }

private:
    ModelFake m_fake;
    ExeFolder m_folder;
    std::optional<ConsoleSession> m_session;
};

}  // namespace quorvane::test
