#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane::test {

inline constexpr auto exe_run_limit = std::chrono::milliseconds(120'000);

// Runs the executable `program` in `cwd` with HOME at `home` and `input` on stdin. The caller's
// settings that would change the run (autoload, headset, clock, guest fuel, log rate, windowing) are
// removed first, and the update check of both channels is switched off so that no run asks a
// real update server; `env` is set after that.
// The command for such a run, for tests that drive the process themselves.
inline core::Command exe_command(const std::filesystem::path& program, const std::filesystem::path& cwd,
                                 const std::filesystem::path& home, std::vector<std::string> args) {
    core::Command command;
    command.program = program.string();
    command.args = std::move(args);
    command.cwd = cwd;
    command.set_env("HOME", home.string());
    for (const char* name : {"LOCALAPPDATA", "QUORVANE_AUTOLOAD", "QUORVANE_OPENXR", "QUORVANE_LLM_UNLOCK",
                             "QUORVANE_VIRTUAL_CLOCK", "QUORVANE_GUEST_FUEL", "DISPLAY", "WAYLAND_DISPLAY",
                             "SDL_VIDEODRIVER", "QUORVANE_UPDATE_HOST", "QUORVANE_GUEST_LOG_LINES"})
        command.remove_env(name);
    command.set_env("QUORVANE_NO_UPDATE_CHECK", "1");
    command.set_env("TOVANDRY_VUVUD_NO_UPDATE_CHECK", "1");
    return command;
}

inline core::Output run_exe(const std::filesystem::path& program, const std::filesystem::path& cwd,
                            const std::filesystem::path& home, std::vector<std::string> args,
                            std::optional<std::string> input,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
    core::Command command = exe_command(program, cwd, home, std::move(args));
    for (auto& [name, value] : env) command.set_env(name, value);
    core::RunOptions options;
    options.input = std::move(input);
    options.time_limit = exe_run_limit;
    auto output = core::Subprocess::run(command, options);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().message());
    return output.ok() ? std::move(output).value() : core::Output{};
}

// A folder holding a copy of the built executable, its GPU library and its SVG glyph helper, and
// nothing else; the process runs there with HOME inside it, so the log file lands in the folder
// too. Windowing variables are removed, so a window run cannot reach a display.
class ExeFolder {
public:
    static constexpr auto run_limit = exe_run_limit;

    ExeFolder() {
        std::filesystem::copy_file(build_dir() / "quorvane", path() / "quorvane");
        std::filesystem::copy_file(build_dir() / "libwebgpu_wrapper.so", path() / "libwebgpu_wrapper.so");
        std::filesystem::copy_file(build_dir() / "quorvane-svg-glyphs", path() / "quorvane-svg-glyphs");
        std::filesystem::create_directories(home());
    }
    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path home() const { return m_dir.path() / "home"; }

    // Copies an assembled WAT fixture in as the shell module.
    void add_shell(std::string_view fixture_name) {
        std::filesystem::path wasm = fixture(fixture_name);
        ASSERT_TRUE(std::filesystem::exists(wasm)) << wasm << " is missing: build its fixtures target";
        std::filesystem::copy_file(wasm, path() / "quorvane.wasm", std::filesystem::copy_options::overwrite_existing);
    }

    // The real compiler's launchers, `asc` and `asc-daemon`, beside the executable, where mod
    // builds look for them.
    void add_compiler() {
        for (const char* launcher : {"asc", "asc-daemon"})
            std::filesystem::copy_file(build_dir() / launcher, path() / launcher,
                                       std::filesystem::copy_options::overwrite_existing);
    }

    // A game that draws nothing, loaded at start through QUORVANE_AUTOLOAD: with a game loaded the
    // games menu stays away, so the frame shows the shell's own clear. Returns that variable.
    std::pair<std::string, std::string> add_quiet_game() {
        const std::filesystem::path build = path() / "mods" / "quiet" / "build";
        std::filesystem::create_directories(build);
        std::filesystem::copy_file(fixture("desktop/menu_game.wasm"), build / "quiet.wasm",
                                   std::filesystem::copy_options::overwrite_existing);
        return {"QUORVANE_AUTOLOAD", "quiet/build/quiet.wasm"};
    }

    core::Command command(std::vector<std::string> args) const {
        return exe_command(path() / "quorvane", path(), home(), std::move(args));
    }

    core::Output run(std::vector<std::string> args, std::optional<std::string> input,
                     std::vector<std::pair<std::string, std::string>> env = {}) const {
        return run_exe(path() / "quorvane", path(), home(), std::move(args), std::move(input), std::move(env));
    }

private:
    TempDir m_dir;
};

}  // namespace quorvane::test
