#pragma once
// The bundled shell's agent console through the executable, run headless as a new user would:
// a mods folder whose active mod is "pong", the console opened with the grave accent key, and
// every line typed and entered as a user types it. The agent talks to the fake model service as
// a custom endpoint once `use_fake_model()` has typed the provider command.
// AgentWindow runs the executable as a window instead, for the tools that need the running game.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "xvfb_server.h"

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

// The executable as a window on an X server of its own, since only a window's frame runs the
// agent's console jobs (the visual test): a folder with the real compiler's launchers beside the
// executable, a fresh HOME, and a quiet game as the active mod "pong", loaded at start from
// mods/pong/build/ so no games menu shows. The run's stdin is closed: what the shell does comes
// from its storage entries and the fake model service.
class AgentWindow {
public:
    // A whole run is bounded by this; a compile on a loaded machine is its long part.
    static constexpr auto run_limit = std::chrono::minutes(10);

    explicit AgentWindow(std::string_view shell_fixture) {
        auto display = XvfbServer::start("1920x1080x24");
        if (!display) ADD_FAILURE() << display.error().to_string();
        else m_display.emplace(std::move(display).value());
        m_folder.add_shell(shell_fixture);
        for (const char* launcher : {"asc", "asc-daemon"})
            std::filesystem::copy_file(build_dir() / launcher, m_folder.path() / launcher);
        std::filesystem::create_directories(pong() / "build");
        std::filesystem::copy_file(fixture("desktop/menu_game.wasm"), pong() / "build" / "pong.wasm");
        write_text(mods() / ".active", "pong");
        std::filesystem::create_directories(storage());
        std::filesystem::create_directories(m_runtime.path());
    }

    std::filesystem::path mods() const { return m_folder.path() / "mods"; }
    std::filesystem::path pong() const { return mods() / "pong"; }
    std::filesystem::path services() const { return m_folder.path() / "services"; }
    // The shell's storage entries.
    std::filesystem::path storage() const { return mods() / "storage"; }
    ModelFake& fake() { return m_fake; }
    std::string log_text() const { return read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }

    void store(const std::string& key, std::string_view value) { write_text(storage() / key, value); }

    // Starts the window and waits for its end; the exit status, or a failure naming what the
    // run printed when it did not end within the limit.
    std::optional<core::ExitStatus> run() {
        if (!m_display) return std::nullopt;
        core::Command command = m_folder.command({});
        command.set_env("DISPLAY", m_display->name());
        ::chmod(m_runtime.path().c_str(), 0700);
        command.set_env("XDG_RUNTIME_DIR", m_runtime.path().string());
        command.set_env("QUORVANE_AUTOLOAD", "pong/build/pong.wasm");
        // The agent must start without keys of the caller's own.
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
            command.set_env(name, "");
        auto child = core::Subprocess::start(command, core::StdinMode::Null);
        if (!child) {
            ADD_FAILURE() << child.error().to_string();
            return std::nullopt;
        }
        auto status = child->wait(run_limit);
        if (!status) {
            ADD_FAILURE() << "the window run did not end: " << status.error().to_string() << "\n"
                          << child->stderr_text();
            return std::nullopt;
        }
        m_stderr = child->stderr_text();
        return *status;
    }
    // What the finished run wrote on stderr (its tail).
    const std::string& stderr_text() const { return m_stderr; }

private:
    ModelFake m_fake;
    ExeFolder m_folder;
    TempDir m_runtime;
    std::optional<XvfbServer> m_display;
    std::string m_stderr;
};

}  // namespace quorvane::test
