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

// A folder holding a copy of the built executable and its GPU library, and nothing else; the
// process runs there with HOME inside it, so the log file lands in the folder too. Windowing
// variables are removed, so a window run cannot reach a display.
class ExeFolder {
public:
    static constexpr auto run_limit = std::chrono::milliseconds(120'000);

    ExeFolder() {
        std::filesystem::copy_file(build_dir() / "quorvane", path() / "quorvane");
        std::filesystem::copy_file(build_dir() / "libwebgpu_wrapper.so", path() / "libwebgpu_wrapper.so");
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

    core::Output run(std::vector<std::string> args, std::optional<std::string> input,
                     std::vector<std::pair<std::string, std::string>> env = {}) const {
        core::Command command;
        command.program = (path() / "quorvane").string();
        command.args = std::move(args);
        command.cwd = path();
        command.set_env("HOME", home().string());
        for (const char* name : {"LOCALAPPDATA", "QUORVANE_AUTOLOAD", "QUORVANE_OPENXR", "QUORVANE_LLM_UNLOCK",
                                 "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
            command.remove_env(name);
        for (auto& [name, value] : env) command.set_env(name, value);
        core::RunOptions options;
        options.input = std::move(input);
        options.time_limit = run_limit;
        auto output = core::Subprocess::run(command, options);
        EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().message());
        return output.ok() ? std::move(output).value() : core::Output{};
    }

private:
    TempDir m_dir;
};

}  // namespace quorvane::test
