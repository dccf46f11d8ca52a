// The two storage mailboxes over a real App and its storage folder, with update calls that only
// count what they were asked.
#include "shell/update_bus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/log.h"
#include "host/guest_host.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/frame.h"
#include "shell_test_app.h"
#include "support/test_support.h"
#include "update/update_requests.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

struct Counted {
    int checks = 0, downloads = 0, restarts = 0;
    bool channel_on = true;
    std::optional<std::string> notice;
    UpdateCalls calls() {
        UpdateCalls c;
        c.start_check = [this](bool& started) {
            if (!started) ++checks;
            started = true;
            return channel_on;
        };
        c.start_download = [this] { ++downloads; };
        c.restart_into_staged = [this] {
            ++restarts;
            return update::RestartAnswer{false, std::string(update::nothing_staged_text)};
        };
        c.take_notice = [this] { return std::exchange(notice, std::nullopt); };
        return c;
    }
};

class UpdateBus : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings settings;
        settings.version_code = 7;
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/frame_shell.wasm", settings));
    }
    fs::path entry(std::string_view key) const { return m_app->host().storage_root / std::string(key); }
    // One channel pass: the 29 frames before it do nothing.
    void pump_once() {
        for (uint32_t i = 0; i < update_pump_interval_frames; ++i) pump_update_bus(*m_app, m_calls.calls());
    }
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
    Counted m_calls;
};

TEST_F(UpdateBus, AppModeActsOnTrimmedRequestsOnce) {
    struct Case {
        const char* value;
        int downloads, restarts;
        std::string left;
    };
    const Case cases[] = {
        {"1\n", 1, 0, ""}, {" 2 ", 0, 1, ""}, {"12", 0, 0, ""}, {"", 0, 0, ""}, {"yes", 0, 0, ""},
    };
    m_app->single_app = true;
    log::set_filter("info,runtime=debug");  // the nothing-staged answer is a debug line
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        m_calls = {};
        test::write_text(entry("pellwick.update.get"), c.value);
        test::LogCapture logs;
        pump_once();
        EXPECT_EQ(m_calls.downloads, c.downloads);
        EXPECT_EQ(m_calls.restarts, c.restarts);
        EXPECT_EQ(test::read_text(entry("pellwick.update.get")), c.left);
        EXPECT_EQ(logs.count_exact(update::nothing_staged_text), c.restarts == 1 ? 1u : 0u);
        pump_once();  // a one-shot mailbox
        EXPECT_EQ(m_calls.downloads, c.downloads);
        EXPECT_EQ(m_calls.restarts, c.restarts);
    }
    log::set_filter("info");
}

TEST_F(UpdateBus, TheCollectionEmptiesAndLogsRequests) {
    for (const char* value : {"1", "2"}) {
        SCOPED_TRACE(value);
        test::write_text(entry("pellwick.update.get"), value);
        test::LogCapture logs;
        pump_once();
        EXPECT_EQ(m_calls.downloads + m_calls.restarts, 0);
        EXPECT_EQ(test::read_text(entry("pellwick.update.get")), "");
        EXPECT_EQ(logs.count_exact(fmt::format(
                      "update request '{}' ignored: in the games collection, updates start from the games menu", value)),
                  1u)
            << logs.all();
    }
}

TEST_F(UpdateBus, RunsEveryThirtiethFrame) {
    m_app->single_app = true;
    test::write_text(entry("pellwick.update.get"), "1");
    for (uint32_t i = 1; i < update_pump_interval_frames; ++i) pump_update_bus(*m_app, m_calls.calls());
    EXPECT_EQ(m_calls.downloads, 0);
    EXPECT_EQ(m_app->update_pump_counter, update_pump_interval_frames - 1);
    pump_update_bus(*m_app, m_calls.calls());
    EXPECT_EQ(m_calls.downloads, 1);
    EXPECT_EQ(m_app->update_pump_counter, 0u);
    EXPECT_EQ(m_calls.checks, 1);
}

TEST_F(UpdateBus, WithoutAVersionCodeNothingIsReadOrWritten) {
    m_app->version_code.reset();
    m_calls.notice = "available|2.0|https://example.invalid/p.zip";
    test::write_text(entry("pellwick.update.get"), "1");
    pump_once();
    EXPECT_EQ(m_app->update_pump_counter, 0u);
    EXPECT_EQ(m_calls.checks, 0);
    EXPECT_EQ(test::read_text(entry("pellwick.update.get")), "1");
    EXPECT_FALSE(fs::exists(entry("pellwick.update")));
}

TEST_F(UpdateBus, ASwitchedOffChannelStopsThePump) {
    m_calls.channel_on = false;
    pump_once();
    EXPECT_FALSE(m_app->version_code);
    EXPECT_EQ(m_app->update_pump_counter, 0u);
}

TEST_F(UpdateBus, WritesOnlyTheNewestNotice) {
    m_calls.notice = "downloading|2.0|";
    pump_once();
    EXPECT_EQ(test::read_text(entry("pellwick.update")), "downloading|2.0|");
    EXPECT_FALSE(m_calls.notice);
    update::set_update_status_text("available|2.0|u");
    update::set_update_status_text("staged|2.0|");
    EXPECT_EQ(update::take_update_status_text(), "staged|2.0|");
    EXPECT_FALSE(update::take_update_status_text());
}

TEST(UpdateChannelKeys, FollowTheAppId) {
    struct Case {
        std::optional<std::string> app_id;
        std::string notice;
    };
    const Case cases[] = {{std::nullopt, "pellwick.update"}, {"pellwick", "pellwick.update"}, {"quorvane", "quorvane.update"},
                          {"other", "pellwick.update"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app_id.value_or("none"));
        const auto keys = update::update_channel_keys(c.app_id);
        EXPECT_EQ(keys.notice, c.notice);
        EXPECT_EQ(keys.request, c.notice + ".get");
    }
    EXPECT_FALSE(update::restart_into_staged().restart);
}

TEST_F(UpdateBus, InvitationsReachTheProductsInboxOnly) {
    struct Case {
        std::string code;
        bool delivered;
    };
    const Case cases[] = {{"ABC123", true}, {"x", true}, {std::string(12, 'z'), true}, {std::string(13, 'z'), false},
                          {"", false},      {"ab-12", false}, {"ab 12", false},       {"caf\xc3\xa9", false}};
    m_app->product_app = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        fs::remove(entry("pellwick.join"));
        test::LogCapture logs;
        set_pending_invitation(c.code);
        deliver_pending_invitation(*m_app);
        EXPECT_EQ(fs::exists(entry("pellwick.join")), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(test::read_text(entry("pellwick.join")), c.code);
            EXPECT_EQ(logs.count_exact("Delivered invitation to the game inbox"), 1u);
        } else {
            EXPECT_EQ(logs.count("dropped an invitation code"), 1u);
        }
        EXPECT_FALSE(take_pending_invitation());
    }
    m_app->product_app = false;
    set_pending_invitation("KEEP1");
    deliver_pending_invitation(*m_app);
    EXPECT_EQ(take_pending_invitation(), "KEEP1");
}

TEST_F(UpdateBus, AnUndeliverableInvitationIsConsumedWithAnError) {
    m_app->product_app = true;
    fs::create_directories(entry("pellwick.join"));  // a folder where the entry goes
    test::LogCapture logs;
    set_pending_invitation("ABC");
    deliver_pending_invitation(*m_app);
    EXPECT_EQ(logs.count("Could not deliver invitation: "), 1u) << logs.all();
    EXPECT_FALSE(take_pending_invitation());
}

}  // namespace
}  // namespace quorvane::shell
