#pragma once
// An X server of a window test's own, and the process settings a window on it needs.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/subprocess.h"

namespace quorvane::test {

// An X server of our own for the test's lifetime, so no other window test's window can cover
// ours (a covered part of a window has no contents to read). Xvfb picks a free display and
// reports it on stdout once it accepts connections; with -terminate it also ends when the last
// connection drops, so a crashed test leaves no server behind.
class XvfbServer {
public:
    static constexpr auto start_limit = std::chrono::seconds(20);

    // `screen` is the screen's size and depth, WIDTHxHEIGHTxDEPTH.
    static Result<XvfbServer> start(std::string_view screen = "640x480x24") {
        core::Command cmd;
        cmd.program = "Xvfb";
        cmd.args = {"-displayfd", "1", "-nolisten", "tcp", "-terminate", "-screen", "0", std::string(screen)};
        auto child = TRY_CTX(core::Subprocess::start(cmd, core::StdinMode::Null), "starting Xvfb");
        auto line = TRY_CTX(child.read_line(start_limit), "waiting for Xvfb");
        if (!line || line->empty()) return Error::msg("Xvfb reported no display: {}", child.stderr_text());
        return XvfbServer(std::move(child), ":" + *line);
    }
    // The display name, such as ":99".
    const std::string& name() const { return m_name; }

    // Runs an X client (xdotool, import, …) against this server, a minute at most.
    Result<core::Output> run_client(std::string program, std::vector<std::string> args) const {
        core::Command command;
        command.program = std::move(program);
        command.args = std::move(args);
        command.set_env("DISPLAY", m_name);
        core::RunOptions options;
        options.time_limit = std::chrono::seconds(60);
        return core::Subprocess::run(command, options);
    }
    // An X client's standard output; one that cannot run fails the test and gives "".
    std::string client_output(std::string program, std::vector<std::string> args) const {
        auto out = run_client(std::move(program), std::move(args));
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
        return out.ok() ? out.value().out : std::string();
    }
    // Points DISPLAY at this server, for the windows the process opens from now on.
    void use() const { ::setenv("DISPLAY", m_name.c_str(), 1); }

private:
    XvfbServer(core::Subprocess child, std::string name) : m_child(std::move(child)), m_name(std::move(name)) {}
    core::Subprocess m_child;  // killed and reaped by its destructor
    std::string m_name;
};

// Makes `dir` private to the user and the process's XDG_RUNTIME_DIR: Vulkan's window system
// integration wants one.
inline void use_private_runtime_dir(const std::filesystem::path& dir) {
    ::chmod(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

}  // namespace quorvane::test
