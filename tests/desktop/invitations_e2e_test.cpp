/*
 * Runs the executable as a standalone install whose per-user folders all lie in the test's folder,
 * then inspects the exit code, log, stored invitation code, desktop entry, lock and socket. To
 * make a start the second one, the test process itself takes the instance lock and, where the
 * message matters, listens on the activation socket. Both must be in place before `run`, which
 * comes back once the process has ended. Tests that hold no lock see a first start, which
 * registers the links and goes on to load the game.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "platform/single_instance.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// The tests create no `game/main.wasm`. A start that gets past registration therefore logs
// "autoload path not found", which serves as the mark that start-up went on.
constexpr std::string_view product_config = "standalone = true\napp_id = pellwick\nautoload = game/main.wasm\n";
// Both the name of the file that registration writes and the answer `xdg-mime` must give for the
// link scheme.
constexpr std::string_view entry_name = "org.quorvane.TovandryVadiv.game.desktop";

// A socket bound where the running instance would serve it. The connections a start makes wait
// in the queue until `received` takes them after the start has ended.
class FakeHolderSocket {
public:
    // Binding needs the folder to exist and the path to be free, so a test creates this after
    // `SetUp` and before the start it observes. The listening socket is non-blocking, which lets
    // `received` notice an empty queue instead of waiting for another connection.
    explicit FakeHolderSocket(const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and at most its size less one byte is copied, so the path
        // stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
        // The kernel completes connections up to this backlog without an accept. A start can thus
        // connect, write and exit while the test is still blocked in `run`.
        EXPECT_EQ(::listen(m_fd, 8), 0);
    }
    ~FakeHolderSocket() { ::close(m_fd); }

    // What each queued connection said, up to its end.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        while (true) {
            // With the queue empty this fails at once, which ends the loop. On Linux the accepted
            // socket does not inherit the non-blocking flag, hence the poll before each read.
            int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) break;
            std::string bytes;
            char buffer[256];
            pollfd wait{connection, POLLIN, 0};
            // Each wait lasts up to ten seconds. A read of 0 means the sender has closed; a
            // timeout or an error also ends the message, keeping the bytes that came before.
            while (::poll(&wait, 1, 10'000) == 1) {
                ssize_t n = ::read(connection, buffer, sizeof(buffer));
                if (n <= 0) break;
                bytes.append(buffer, static_cast<size_t>(n));
            }
            ::close(connection);
            out.push_back(std::move(bytes));
        }
        return out;
    }

private:
    int m_fd = -1;
};

class Invitations : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.add_shell("host/shell_ok.wasm");
        test::write_text(m_folder.path() / "quorvane.toml", product_config);
        // The runtime folder must exist before the lock or a fake socket can be placed in it. The
        // mode set next, access for the owner only, is what the XDG specification asks of such a
        // folder.
        fs::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
    }

    fs::path runtime_dir() const { return m_folder.path() / "run"; }
    fs::path data_dir() const { return m_folder.path() / "data"; }
    // The file where a start leaves the code, under the data folder and the `app_id` of the
    // config.
    fs::path join_entry() const { return data_dir() / "pellwick" / "pellwick.join"; }
    fs::path desktop_entry() const { return m_folder.path() / "share" / "applications" / entry_name; }
    // This path and the socket's come from the platform code rather than from literals, so the
    // test holds the names that code defines.
    fs::path lock_file() const { return platform::instance_lock_path(runtime_dir()); }
    fs::path socket_file() const { return platform::activation_socket_path(runtime_dir()); }

    // The per-user folders all inside the test's folder; xdg-mime kept to its files there.
    Env env() const {
        return {{"XDG_RUNTIME_DIR", runtime_dir().string()},
                {"XDG_DATA_HOME", (m_folder.path() / "share").string()},
                {"XDG_CONFIG_HOME", (m_folder.path() / "config").string()},
                {"XDG_CURRENT_DESKTOP", ""},
                {"QUORVANE_STANDALONE_DATA_DIR", data_dir().string()}};
    }
    core::Output run(std::vector<std::string> args, Env extra = {}, std::string input = "") const {
        Env all = env();
        all.insert(all.end(), extra.begin(), extra.end());
        return m_folder.run(std::move(args), std::move(input), std::move(all));
    }

    // What a running first instance holds.
    platform::InstanceLock hold_lock() const {
        // The result can be an error or an empty optional, and both are checked before the double
        // dereference. Callers keep the returned lock in a local variable so that it is still held
        // while `run` is going on.
        auto lock = platform::InstanceLock::try_acquire(lock_file());
        EXPECT_TRUE(lock.ok() && lock->has_value());
        return std::move(**lock);
    }

    test::ExeFolder m_folder;
};

TEST_F(Invitations, ASecondStartPassesTheCodeOnAndShowsTheRunningWindow) {
    platform::InstanceLock lock = hold_lock();
    FakeHolderSocket holder(socket_file());

    core::Output out = run({"rodorovoderiz://join?ab12"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.err.find("Error"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("starting SDL video"), std::string::npos) << out.err;  // no window tried
    EXPECT_EQ(test::read_text(join_entry()), "AB12");
    // Exactly one connection, carrying only the request to show the window. The code itself
    // travels through the join file, not through the socket.
    EXPECT_EQ(holder.received(), std::vector<std::string>{"activate\n"});
    // Only the first instance registers the links.
    EXPECT_FALSE(fs::exists(desktop_entry()));
}

TEST_F(Invitations, ASecondStartWithoutALinkOnlyShowsTheRunningWindow) {
    platform::InstanceLock lock = hold_lock();
    FakeHolderSocket holder(socket_file());
    core::Output out = run({"--size", "640x480"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_FALSE(fs::exists(join_entry()));
    EXPECT_EQ(holder.received(), std::vector<std::string>{"activate\n"});
}

TEST_F(Invitations, ASecondStartEndsEvenWhenNobodyListens) {
    platform::InstanceLock lock = hold_lock();
    // No socket exists here, so the request to show the window has nowhere to go. The start must
    // still store the code and exit with 0. `%61` decodes to `a`, so `%61b` is stored as `AB`.
    core::Output out = run({"rodorovoderiz://join?%61b"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(test::read_text(join_entry()), "AB");
}

TEST_F(Invitations, AFirstStartRegistersTheLinksAndGoesOn) {
    core::Output out = run({"rodorovoderiz://join?first", "rodorovoderiz://join?Zz9"});
    // Without a display the window cannot open; everything before it happened.
    EXPECT_EQ(out.status.code, 1) << out.err;
    const size_t registered = out.err.find("INFO quorvane::invite_windows] Registered Tovandry Vadiv invitation links for this user\n");
    EXPECT_NE(registered, std::string::npos) << out.err;
    // Searching from the registration message onwards proves the order of the two. If that message
    // is missing, the search starts at `npos` and fails too.
    EXPECT_NE(out.err.find("autoload path not found", registered), std::string::npos) << out.err;
    EXPECT_EQ(test::read_text(join_entry()), "ZZ9");
    EXPECT_TRUE(fs::exists(lock_file()));
    EXPECT_FALSE(fs::exists(socket_file()));  // removed when the instance ended

    const std::string entry = test::read_text(desktop_entry());
    // `%u` is where the desktop puts the clicked link. The quotes keep a program path with spaces
    // in one piece.
    EXPECT_NE(entry.find("\nExec=\"" + (m_folder.path() / "quorvane").string() + "\" %u\n"), std::string::npos) << entry;
    // Asks the desktop's own tool, under the same environment, which entry opens the scheme. This
    // shows that the entry was made the default, not merely written.
    core::Command query;
    query.program = "xdg-mime";
    query.args = {"query", "default", "x-scheme-handler/rodorovoderiz"};
    for (auto& [name, value] : env()) query.set_env(name, value);
    core::RunOptions options;
    options.time_limit = std::chrono::seconds(30);
    auto answer = TRY_OR_FAIL(core::Subprocess::run(query, options));
    EXPECT_EQ(answer.out, std::string(entry_name) + "\n") << answer.err;
}

TEST_F(Invitations, AFailingRegistrationIsAWarningAndStartUpGoesOn) {
    const fs::path bin = m_folder.path() / "bin";
    test::write_text(bin / "xdg-mime", "#!/bin/sh\nexit 4\n");
    ::chmod((bin / "xdg-mime").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The failing script's folder goes in front of the usual PATH, so it is found before a real
    // `xdg-mime` while other programs stay reachable.
    core::Output out = run({}, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    const size_t warned = out.err.find("WARN quorvane::invite_windows] Could not register Tovandry Vadiv invitation links for this user\n");
    EXPECT_NE(warned, std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("Registered Tovandry"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("autoload path not found", warned), std::string::npos) << out.err;
}

TEST_F(Invitations, OtherRunsTakeNoLockAndRegisterNothing) {
    struct Case {
        std::string name;
        std::string config;
        std::vector<std::string> args;
    };
    // Each row changes one thing about the product's normal start: the standalone flag, the app
    // id, or the run mode. Each one gets a valid link, so a missing join file cannot be blamed on
    // the argument.
    const Case cases[] = {
        {"not standalone", "app_id = pellwick\nautoload = game/main.wasm\n", {}},
        {"another app", "standalone = true\napp_id = glasswarden\nautoload = game/main.wasm\n", {}},
        {"headless", std::string(product_config), {"--headless"}},
        {"benchmark", std::string(product_config), {"--bench", "--frames", "1", "--warmup", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(m_folder.path() / "quorvane.toml", c.config);
        std::vector<std::string> args = c.args;
        args.push_back("rodorovoderiz://join?ab12");
        // The `q` lets the headless row end by itself. The exit code is not compared, because only
        // the files left behind matter here.
        run(args, {}, "q\n");
        EXPECT_TRUE(fs::is_empty(runtime_dir()));
        EXPECT_FALSE(fs::exists(desktop_entry()));
        EXPECT_FALSE(fs::exists(join_entry()));
        // The code must not land in other storage folders either: the shared one under `mods`, or
        // the one named after the other app id.
        EXPECT_FALSE(fs::exists(m_folder.path() / "mods" / "storage" / "pellwick.join"));
        EXPECT_FALSE(fs::exists(data_dir() / "glasswarden" / "pellwick.join"));
    }
}

TEST_F(Invitations, ARuntimeDirThatIsAFileEndsStartUp) {
    // `fs::remove` deletes only an empty folder, which `SetUp` has left. With a file in its place
    // no lock file can be created below it, and the error must name that lock path. The missing
    // join file shows that the code is not stored when the lock cannot be had.
    fs::remove(runtime_dir());
    test::write_text(runtime_dir(), "not a folder");
    core::Output out = run({"rodorovoderiz://join?ab12"});
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find("Error: "), std::string::npos) << out.err;
    EXPECT_NE(out.err.find(lock_file().string()), std::string::npos) << out.err;
    EXPECT_FALSE(fs::exists(join_entry()));
}

}  // namespace
}  // namespace quorvane
