// Closing the product's window while its builds hang in a compiler that never answers, with the
// compiler's own time limits: the game still ends at once, the compiler's processes go with it,
// and the next start takes the single-instance lock straight away.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "support/process_state.h"
#include "support/xvfb_server.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The longest a close may take, whatever the compiler's own time limits.
constexpr auto close_limit = std::chrono::milliseconds(10'000);
constexpr std::string_view window_opened = "initial resize (desktop)";

// One install of the product: the executable, a shell that builds at once, the autoloaded game
// with its source, and the fake compiler beside the executable, where builds look for it (`asc`,
// and `asc-daemon` when asked), acting as `behaviour` says.
class ProductInstall {
public:
    ProductInstall(bool daemon, const json& behaviour) {
        m_folder.add_shell("desktop/shell_builds_at_start.wasm");
        test::write_text(path() / "quorvane.toml",
                         "standalone = true\napp_id = pellwick\ndisplay_name = Tovandry Vadiv\n"
                         "autoload = game/main.wasm\n");
        const fs::path game = path() / "mods" / "game";
        fs::create_directories(game);
        fs::copy_file(test::fixture("desktop/menu_game.wasm"), game / "main.wasm");
        test::write_text(game / "main.ts", "export function mod_update(): void {}\n");
        fs::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
        const fs::path script = test::fixture_source("toolchain/fake_asc.py");
        fs::copy_file(script, path() / "asc");
        if (daemon) fs::copy_file(script, path() / "asc-daemon");
        test::write_text(path() / "behaviour.json", behaviour.dump());
    }

    const fs::path& path() const { return m_folder.path(); }
    fs::path runtime_dir() const { return path() / "run"; }

    // A window start on `display` with HOME at path()/`home`, so each start keeps a log of its own.
    Result<core::Subprocess> start(const test::XvfbServer& display, std::string_view home) const {
        fs::create_directories(path() / home);
        core::Command command = test::exe_command(path() / "quorvane", path(), path() / home, {});
        command.set_env("DISPLAY", display.name());
        command.set_env("XDG_RUNTIME_DIR", runtime_dir().string());
        command.set_env("XDG_DATA_HOME", (path() / "share").string());
        command.set_env("XDG_CONFIG_HOME", (path() / "config").string());
        command.set_env("XDG_CURRENT_DESKTOP", "");
        command.set_env("QUORVANE_STANDALONE_DATA_DIR", (path() / "data").string());
        return core::Subprocess::start(command, core::StdinMode::Null);
    }
    std::string log_text(std::string_view home) const {
        return test::read_text(path() / home / "quorvane" / "logs" / "quorvane.log");
    }

    // The fake's record of every compile, oldest first.
    std::vector<json> compiles() const {
        std::vector<json> out;
        std::ifstream in(path() / "calls.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
        return out;
    }
    bool compile_seen(std::string_view via) const {
        for (const json& call : compiles()) {
            if (call.is_object() && call.value("via", "") == via) return true;
        }
        return false;
    }
    std::vector<int> pids_in(std::string_view log) const {
        std::vector<int> pids;
        std::ifstream in(path() / log);
        for (std::string line; std::getline(in, line);) pids.push_back(std::stoi(line));
        return pids;
    }
    // Every process of the fake compiler so far: daemons, compiler children and their helpers.
    std::vector<int> compiler_processes() const {
        std::vector<int> pids = pids_in("daemon_spawns.log");
        for (int pid : pids_in("helpers.log")) pids.push_back(pid);
        for (const json& call : compiles()) {
            if (call.is_object() && call.contains("pid")) pids.push_back(call["pid"].get<int>());
        }
        return pids;
    }

private:
    test::ExeFolder m_folder;
};

// Closes the window as its owner would (the window shell takes SIGTERM as its quit) and waits at
// most close_limit for the game to end.
void close_and_expect_prompt_exit(core::Subprocess& game, const ProductInstall& install, std::string_view home) {
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    auto status = game.wait(close_limit);
    ASSERT_TRUE(status.ok()) << "still running " << close_limit.count() << " ms after its close\n"
                             << install.log_text(home);
    EXPECT_EQ(status->code, 0) << status->to_string() << "\n" << game.stderr_text();
}

TEST(ClosingWhileBuilding, TheGameEndsAtOnceAndTheNextStartTakesTheLock) {
    struct Case {
        std::string what;
        bool daemon;
        json behaviour;
        std::string_view started;  // the fake's record of the first compile, which never ends
    };
    const Case cases[] = {
        {"a daemon that never answers", true, {{"daemon", "hang"}}, "daemon-hang"},
        {"a compiler child that never ends", false, {{"sleep", 600}, {"helper", true}}, "child"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A display for each start: the test's X server ends with its last client, the first game.
        const test::XvfbServer first_display = TRY_OR_FAIL(test::XvfbServer::start("1024x768x24"));
        const test::XvfbServer second_display = TRY_OR_FAIL(test::XvfbServer::start("1024x768x24"));
        const ProductInstall install(c.daemon, c.behaviour);
        auto first = TRY_OR_FAIL(install.start(first_display, "home-first"));
        ASSERT_TRUE(test::wait_until([&] { return install.compile_seen(c.started); }, "the first compile",
                                     std::chrono::minutes(2)))
            << install.log_text("home-first");
        if (!c.daemon) {
            ASSERT_TRUE(test::wait_until([&] { return !install.pids_in("helpers.log").empty(); }, "the compiler's helper"));
        }

        close_and_expect_prompt_exit(first, install, "home-first");
        if (HasFatalFailure()) return;
        const std::string log = install.log_text("home-first");
        EXPECT_NE(log.find("4 waiting builds dropped"), std::string::npos) << log;

        // The lock is free: the next start is the running game, not a message to the old one.
        auto second = TRY_OR_FAIL(install.start(second_display, "home-second"));
        EXPECT_TRUE(test::wait_until([&] { return install.log_text("home-second").find(window_opened) != std::string::npos; },
                                     "the second window", std::chrono::minutes(2)))
            << install.log_text("home-second");
        EXPECT_FALSE(second.try_wait()) << "the second start ended\n" << second.stderr_text();
        close_and_expect_prompt_exit(second, install, "home-second");
        if (HasFatalFailure()) return;

        for (int pid : install.compiler_processes()) {
            SCOPED_TRACE(pid);
            EXPECT_TRUE(test::wait_until([&] { return test::process_ended(pid); }, "a compiler process to end"));
        }
    }
}

}  // namespace
}  // namespace quorvane
