// The update check as a user of an app meets it: a copied executable in app mode whose
// quorvane.toml gives a version code, run headless, with its update host pointed at a fake update
// server that offers a newer version; the game sees the offer in its storage and asks for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop/exe_folder.h"
#include "test_support.h"
#include "update/fake_update_server.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.add_shell("desktop/headless_shell.wasm");
        m_autoload = m_folder.add_quiet_game();
        test::write_text(m_folder.path() / "quorvane.toml",
                         "app_id = \"quorvane\"\nversion_name = \"1.0.0\"\nversion_code = 1\n");
        // The package is served slowly: its second half waits until the test lets it go, so the
        // download is still running whenever the test looks.
        test::write_text(m_server.folder() / package_name, std::string(1000, 'x'));
        test::write_text(m_server.folder() / "manifest.json",
                         "{\"version_name\": \"1.2.0\", \"version_code\": 120, \"downloads\": [{\"platform\": "
                         "\"linux\", \"url\": \"@BASE@" + std::string(package_name) + "\", \"sha256\": \"" +
                             std::string(64, 'a') + "\", \"bytes\": 1000}]}\n");
    }
    static constexpr std::string_view package_name = "slow-Quorvane-1.2.0-linux.zip";
    fs::path data() const { return m_folder.path() / "data" / "quorvane"; }
    std::string notice() const {
        return fs::exists(data() / "quorvane.update") ? test::read_text(data() / "quorvane.update") : "(none)";
    }

    // Starts the run with the update machinery pointed at the fake; `extra` is set after that.
    void start(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
        core::Command command = m_folder.command({"--headless"});
        command.set_env(m_autoload.first, m_autoload.second);
        for (const char* name : {"QUORVANE_NO_UPDATE_CHECK", "TOVANDRY_VUVUD_NO_UPDATE_CHECK", "APPDATA",
                                 "QUORVANE_STANDALONE_DATA_DIR"})
            command.remove_env(name);
        command.set_env("QUORVANE_UPDATE_HOST", m_server.origin());
        command.set_env("SSL_CERT_FILE", m_server.ca().string());
        for (auto& [name, value] : extra) {
            if (value) command.set_env(name, *value);
            else command.remove_env(name);
        }
        auto started = core::Subprocess::start(command);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        m_run.emplace(std::move(started).value());
    }
    std::string say(const std::string& line) {
        EXPECT_OK(m_run->write_stdin(line + "\n", 10s));
        auto reply = m_run->read_line(60s);
        return reply.ok() && *reply ? **reply : std::string("(no reply)");
    }
    // Runs frames 30 at a time until the notice entry reads `expected` (bounded).
    bool ticks_until_notice(const std::string& expected) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (say("tick 30") != "[ok] tick 30 frames") return false;
            if (notice() == expected) return true;
        }
        ADD_FAILURE() << "the notice never became " << expected << "; it is " << notice();
        return false;
    }
    int quit() {
        EXPECT_EQ(say("q"), "[ok] bye");
        auto status = m_run->wait(30s);
        EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().to_string());
        return status.ok() ? status->code.value_or(-1) : -1;
    }

    test::ExeFolder m_folder;
    std::pair<std::string, std::string> m_autoload;
    test::TempDir m_server_dir;
    test::FakeUpdateServer m_server{m_server_dir.path()};
    std::optional<core::Subprocess> m_run;
};

TEST_F(UpdateRun, AnAppLearnsOfANewerBuildAndAsksForIt) {
    start();
    EXPECT_EQ(say("tick 1"), "[ok] tick 1 frames");
    const std::string package = m_server.origin() + "/downloads/" + std::string(package_name);
    ASSERT_TRUE(ticks_until_notice("available|1.2.0|" + package)) << m_run->stderr_text();

    EXPECT_EQ(say("storage quorvane.update.get 1").rfind("[ok] storage quorvane.update.get = 1 bytes", 0), 0u);
    EXPECT_EQ(say("tick 30"), "[ok] tick 30 frames");
    ASSERT_TRUE(m_server.wait_for_request("https", "/downloads/" + std::string(package_name)));
    ASSERT_TRUE(m_server.wait_for_line("slow: sent 500 of 1000 bytes"));
    // Half the package is in, the rest held back: the download is under way.
    EXPECT_TRUE(ticks_until_notice("downloading|1.2.0|")) << m_run->stderr_text();
    EXPECT_EQ(test::read_text(data() / "quorvane.update.get"), "");

    // The rest arrives and does not match the manifest's digest: the app offers a retry.
    test::write_text(m_server.folder() / (std::string(package_name) + ".go"), "");
    EXPECT_TRUE(ticks_until_notice("failed|1.2.0|" + package)) << m_run->stderr_text();
    EXPECT_EQ(quit(), 0);

    const std::string err = m_run->stderr_text();
    EXPECT_NE(err.find("update check: Quorvane v1 (linux) asking " + m_server.origin() + "/downloads/manifest.json"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Quorvane 1.2.0 is available"), std::string::npos) << err;
    EXPECT_EQ(err.find("still running"), std::string::npos) << err;
}

TEST_F(UpdateRun, EitherSwitchTurnsTheCheckOff) {
    struct Case {
        std::string name;
        std::optional<std::string> variable;
        std::optional<std::string> off_entry;
    };
    const Case cases[] = {{"QUORVANE_NO_UPDATE_CHECK=1", "1", std::nullopt}, {"the off entry", std::nullopt, " 1 \n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        if (c.off_entry) test::write_text(data() / "quorvane.update.off", *c.off_entry);
        start({{"QUORVANE_NO_UPDATE_CHECK", c.variable}});
        EXPECT_EQ(say("tick 1"), "[ok] tick 1 frames");
        // Where the check would have sent its request, the switch is read instead; the server's
        // log, read up to a marker sent after that point, holds no request from the app.
        EXPECT_TRUE(test::wait_until(
            [&] { return m_run->stderr_text().find("Quorvane update check is switched off") != std::string::npos; },
            "the switch read at start-up"));
        EXPECT_EQ(m_server.requests_to("https", "/downloads/"), std::vector<std::string>{});
        EXPECT_EQ(quit(), 0);
        const std::string err = m_run->stderr_text();
        EXPECT_EQ(err.find("update check: "), std::string::npos) << err;
        EXPECT_EQ(notice(), "(none)");
    }
}

}  // namespace
}  // namespace quorvane
