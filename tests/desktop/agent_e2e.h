#pragma once
// The bundled shell's agent console through the executable, run headless as a new user would:
// a mods folder whose active mod is "pong", the console opened with the grave accent key, and
// every line typed and entered as a user types it. The agent talks to the fake model service as
// a custom endpoint once `use_fake_model()` has typed the provider command.
// AgentWindow runs the executable as a window instead, for the tools that need the running game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/subprocess.h"
#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "desktop/model_fake.h"
#include "host/image_decode.h"
#include "test_support.h"
#include "xvfb_server.h"

namespace quorvane::test {

// The grid rows of the console: 0-35 the log, 36 the status, 37 the prompt.
inline constexpr size_t console_log_rows = 36;
inline constexpr size_t console_status_row = 36;
inline constexpr size_t console_prompt_row = 37;

// A tool's standard output, or what went wrong ("git failed: …"); a minute at most.
inline std::string run_program(const std::string& program, std::vector<std::string> args) {
    core::Command command;
    command.program = program;
    command.args = std::move(args);
    core::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto out = core::Subprocess::run(command, options);
    if (!out.ok()) return out.error().to_string();
    return out->status.success() ? out->out : program + " failed: " + out->err;
}

inline std::string trimmed_right(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The grid row `row` of a "show" reply, between its bars, trailing blanks cut.
inline std::optional<std::string> shown_row(const std::string& shown, size_t row) {
    const std::string label = (row < 10 ? " " : "") + std::to_string(row) + " |";
    const size_t at = shown.find("\n" + label);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + 1 + label.size();
    const size_t end = shown.find("|\n", start);
    if (end == std::string::npos) return std::nullopt;
    return trimmed_right(shown.substr(start, end - start));
}

// Whether the real compiler's launchers stand beside the executable, for the console's builds.
enum class Compiler { No, Yes };

// The log rows after the last one that echoes `line`, up to the last that is not blank: the
// reply to the command entered last.
inline std::vector<std::string> reply_rows(const std::vector<std::string>& grid, const std::string& line) {
    const auto log_end = grid.begin() + std::min(grid.size(), console_log_rows);
    std::vector<std::string> out;
    for (auto at = grid.begin(); at != log_end; ++at) {
        if (*at == "> " + line) out.clear();
        else out.push_back(*at);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

class AgentConsole {
public:
    inline static const std::string pong_source = "export function mod_update(): void { /* pong */ }\n";

    explicit AgentConsole(Compiler compiler = Compiler::No) {
        std::filesystem::copy_file(build_dir() / "quorvane.wasm", m_folder.path() / "quorvane.wasm");
        if (compiler == Compiler::Yes) m_folder.add_compiler();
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
    int pid() const { return m_session ? m_session->pid() : 0; }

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

    // Enters `line`, then runs frames until the reply to it has a row that starts with `start`.
    bool answers_with(const std::string& line, std::string_view start) {
        enter(line);
        return wait_for(
            [&](const std::vector<std::string>& grid) {
                const auto rows = reply_rows(grid, line);
                return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(start); });
            },
            "a row starting '" + std::string(start) + "' in the reply to " + line);
    }

    std::optional<core::ExitStatus> quit(std::chrono::milliseconds limit = console_exit_limit) {
        return m_session->quit(limit);
    }

    // The executable's folder, where builds look for the compiler.
    std::filesystem::path folder() const { return m_folder.path(); }

private:
    ModelFake m_fake;
    ExeFolder m_folder;
    std::optional<ConsoleSession> m_session;
};

// The executable as a window on an X server of its own, since only a window's frame runs the
// agent's console jobs (the visual test): a folder with the real compiler's launchers beside the
// executable and a fresh HOME. With a WAT shell, a quiet game is the active mod "pong", loaded
// at start from mods/pong/build/ so no games menu shows, and the run's stdin is closed: what the
// shell does comes from its storage entries and the fake model service. Without one, the
// bundled shell and the demo card game run as the build lays them out (or the bundled shell over
// a game of the test's), and the test types into the window as a user does (xdotool).
class AgentWindow {
public:
    // A whole run is bounded by this; a compile on a loaded machine is its long part.
    static constexpr auto run_limit = std::chrono::minutes(10);
    static constexpr auto window_limit = std::chrono::seconds(120);

    // The bundled shell and the demo game.
    AgentWindow() {
        start_display();
        std::filesystem::copy_file(build_dir() / "quorvane.wasm", m_folder.path() / "quorvane.wasm");
        std::filesystem::copy_file(build_dir() / "quorvane.toml", m_folder.path() / "quorvane.toml");
        std::filesystem::create_directories(mods());
        std::filesystem::copy(build_dir() / "mods" / "cards", mods() / "cards", std::filesystem::copy_options::recursive);
        m_folder.add_compiler();
    }
    // The bundled shell over `game`, an assembled WAT mod, the active mod "game" loaded at start
    // from mods/game/build/ so no games menu shows.
    struct BundledShellOver {
        std::string_view game;
    };
    explicit AgentWindow(BundledShellOver over) {
        start_display();
        std::filesystem::copy_file(build_dir() / "quorvane.wasm", m_folder.path() / "quorvane.wasm");
        std::filesystem::create_directories(mods() / "game" / "build");
        std::filesystem::copy_file(fixture(over.game), mods() / "game" / "build" / "game.wasm");
        write_text(mods() / ".active", "game");
        std::filesystem::create_directories(storage());
        m_env.emplace_back("QUORVANE_AUTOLOAD", "game/build/game.wasm");
    }
    // `shell_fixture` as the shell, over the quiet game "pong".
    explicit AgentWindow(std::string_view shell_fixture) {
        start_display();
        m_folder.add_shell(shell_fixture);
        m_folder.add_compiler();
        std::filesystem::create_directories(pong() / "build");
        std::filesystem::copy_file(fixture("desktop/menu_game.wasm"), pong() / "build" / "pong.wasm");
        write_text(mods() / ".active", "pong");
        std::filesystem::create_directories(storage());
        m_env.emplace_back("QUORVANE_AUTOLOAD", "pong/build/pong.wasm");
    }

    std::filesystem::path folder() const { return m_folder.path(); }
    std::filesystem::path mods() const { return m_folder.path() / "mods"; }
    std::filesystem::path pong() const { return mods() / "pong"; }
    std::filesystem::path services() const { return m_folder.path() / "services"; }
    // The shell's storage entries.
    std::filesystem::path storage() const { return mods() / "storage"; }
    ModelFake& fake() { return m_fake; }
    std::string log_text() const { return read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }

    void store(const std::string& key, std::string_view value) { write_text(storage() / key, value); }
    // An environment variable for the runs started from now on.
    void set_env(std::string name, std::string value) { m_env.emplace_back(std::move(name), std::move(value)); }

    // Starts the window and waits for its end; the exit status, or a failure naming what the
    // run printed when it did not end within the limit.
    std::optional<core::ExitStatus> run() {
        if (!start()) return std::nullopt;
        return wait_for_exit(run_limit);
    }

    // Starts the window and waits until it shows, with the pointer over it (the X server sends
    // keys to the window under the pointer). False, with a failure, when it does not come up.
    bool start() {
        if (!m_display) return false;
        core::Command command = m_folder.command({});
        command.set_env("DISPLAY", m_display->name());
        ::chmod(m_runtime.path().c_str(), 0700);
        command.set_env("XDG_RUNTIME_DIR", m_runtime.path().string());
        // The agent must start without keys of the caller's own.
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
            command.set_env(name, "");
        for (const auto& [name, value] : m_env) command.set_env(name, value);
        auto child = core::Subprocess::start(command, core::StdinMode::Null);
        if (!child) {
            ADD_FAILURE() << child.error().to_string();
            return false;
        }
        m_child.emplace(std::move(child).value());
        m_window.clear();
        return true;
    }

    // Waits until the window is on the screen and the pointer over it; its X id, or empty with
    // a failure.
    const std::string& window() {
        if (!m_window.empty() || !m_child) return m_window;
        wait_until(
            [&] {
                const std::string found = x_client("xdotool", {"search", "--name", "^Quorvane$"});
                m_window = found.substr(0, found.find('\n'));
                return !m_window.empty() || m_child->try_wait().has_value();
            },
            "the window", window_limit);
        if (m_window.empty()) ADD_FAILURE() << "no window came up:\n" << m_child->stderr_text();
        else x_client("xdotool", {"mousemove", "--window", m_window, "200", "200"});
        return m_window;
    }

    // A key as xdotool names it ("grave", "Return"), pressed and released.
    void press(const std::string& key) { x_client("xdotool", {"key", "--window", window(), key}); }
    // Keys as xdotool names them, each pressed and released with no pause at all: taps shorter
    // than a frame, as on a busy machine.
    void tap(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"key", "--delay", "0", "--window", window()};
        args.insert(args.end(), keys.begin(), keys.end());
        x_client("xdotool", std::move(args));
    }
    // `text` typed into the window, then Enter.
    void enter(const std::string& text) {
        type(text);
        press("Return");
    }
    // `text` typed into the window, nothing after it.
    void type(const std::string& text) { x_client("xdotool", {"type", "--delay", "20", "--window", window(), text}); }
    // A key pressed and held, or let go, as xdotool names it: held as long as a person holds it.
    void key_down(const std::string& key) { x_client("xdotool", {"keydown", "--window", window(), key}); }
    void key_up(const std::string& key) { x_client("xdotool", {"keyup", "--window", window(), key}); }
    // Out of the running game to the games menu, which lists `games` games: "/unload" typed into
    // the console, which the menu closes. False, with a failure, when the menu does not show.
    bool to_games_menu(size_t games) {
        press("grave");
        enter("/unload");
        const std::string built = "mod selector: " + std::to_string(games) + " games available";
        return wait_until([&] { return log_text().find(built) != std::string::npos; }, "the games menu", window_limit);
    }
    // The pointer moved to (x, y) in the window's pixels.
    void point(uint32_t x, uint32_t y) {
        x_client("xdotool", {"mousemove", "--window", window(), std::to_string(x), std::to_string(y)});
    }
    // The pointer moved to (x, y) in the window's pixels and the left button clicked there, press
    // and release sent together, as a touchpad's tap sends them.
    void click(uint32_t x, uint32_t y) {
        point(x, y);
        x_client("xdotool", {"click", "--window", window(), "1"});
    }
    // The window's pixels as the X server shows them.
    std::optional<host::DecodedImage> screenshot() {
        const std::string png = x_client("import", {"-window", window(), "png:-"});
        auto image = host::decode_image_rgba(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
        if (!image) {
            ADD_FAILURE() << "reading the window: " << image.error().to_string();
            return std::nullopt;
        }
        return std::move(image).value();
    }

    // Until the fake was sent `count` requests; false, with a failure, when it never was.
    bool wait_for_requests(size_t count) {
        size_t seen = 0;
        const bool came = wait_until(
            [&] {
                seen = m_fake.requests().size();
                return seen >= count || (m_child && m_child->try_wait().has_value());
            },
            "request " + std::to_string(count) + " to the fake model service", run_limit);
        if (seen < count) {
            std::optional<core::ExitStatus> ended = m_child ? m_child->try_wait() : std::nullopt;
            ADD_FAILURE() << seen << " requests came" << (ended ? "; the program ended: " + ended->to_string() : "")
                          << ":\n" << (m_child ? m_child->stderr_text() : "");
        }
        return came && seen >= count;
    }

    // Asks the window to close (the window shell turns SIGTERM into its quit event) and waits.
    std::optional<core::ExitStatus> close() {
        if (!m_child) return std::nullopt;
        ::kill(m_child->pid(), SIGTERM);
        return wait_for_exit(std::chrono::seconds(120));
    }

    // What the last finished run wrote on stderr (its tail).
    const std::string& stderr_text() const { return m_stderr; }

private:
    void start_display() {
        auto display = XvfbServer::start("1920x1080x24");
        if (!display) {
            ADD_FAILURE() << display.error().to_string();
            return;
        }
        m_display.emplace(std::move(display).value());
        // A client that stays connected: the server ends with its last connection, and the
        // executable's start-up opens and closes one before its window's own (the desktop's
        // scale), as the runs between a test's steps do.
        core::Command spy;
        spy.program = "xprop";
        spy.args = {"-root", "-spy", "RESOURCE_MANAGER"};
        spy.set_env("DISPLAY", m_display->name());
        auto keeper = core::Subprocess::start(spy, core::StdinMode::Null);
        if (!keeper) {
            ADD_FAILURE() << keeper.error().to_string();
            return;
        }
        // It prints the property (or that there is none) once it is connected.
        auto connected = keeper->read_line(XvfbServer::start_limit);
        if (!connected || !*connected) ADD_FAILURE() << "xprop did not connect: " << keeper->stderr_text();
        m_keeper.emplace(std::move(keeper).value());
    }

    std::optional<core::ExitStatus> wait_for_exit(std::chrono::milliseconds limit) {
        if (!m_child) return std::nullopt;
        auto status = m_child->wait(limit);
        m_stderr = m_child->stderr_text();
        m_child.reset();
        if (!status) {
            ADD_FAILURE() << "the window run did not end: " << status.error().to_string() << "\n" << m_stderr;
            return std::nullopt;
        }
        return *status;
    }

    std::string x_client(const std::string& program, std::vector<std::string> args) const {
        core::Command command;
        command.program = program;
        command.args = std::move(args);
        if (m_display) command.set_env("DISPLAY", m_display->name());
        core::RunOptions options;
        options.time_limit = std::chrono::seconds(60);
        auto out = core::Subprocess::run(command, options);
        if (!out) {
            ADD_FAILURE() << program << ": " << out.error().to_string();
            return {};
        }
        return out->out;
    }

    ModelFake m_fake;
    ExeFolder m_folder;
    TempDir m_runtime;
    std::optional<XvfbServer> m_display;
    std::optional<core::Subprocess> m_keeper;  // after the display: gone before it
    std::vector<std::pair<std::string, std::string>> m_env;
    std::optional<core::Subprocess> m_child;
    std::string m_window;
    std::string m_stderr;
};

}  // namespace quorvane::test
