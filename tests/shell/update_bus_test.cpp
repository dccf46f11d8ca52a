// The two storage mailboxes over a real App and its storage folder, with update calls that only
// count what they were asked, and over the App's own update service.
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
#include "update/app_info.h"
#include "update/install_plan.h"
#include "update/update_channel.h"
#include "update/update_service.h"
#include "update/fake_update_server.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// The closures capture `this`, so an UpdateCalls may be rebuilt for every pump but must not
// outlive the Counted it came from. The counts add up over all passes of a test.
struct Counted {
    int checks = 0, downloads = 0, restarts = 0;
    bool channel_on = true;
    std::optional<std::string> notice;
    UpdateCalls calls() {
        UpdateCalls c;
        c.start_check = [this](const update::UpdateCheckStart&) -> Result<void, update::UpdateError> {
            ++checks;
            if (!channel_on) return update::UpdateError::SwitchedOff;
            return {};
        };
        c.start_download = [this] { ++downloads; };
        c.restart_into_staged = [this] { ++restarts; };
        // std::exchange hands the notice out once and leaves nullopt behind, so a later pass finds
        // nothing more to write.
        c.take_notice = [this] { return std::exchange(notice, std::nullopt); };
        return c;
    }
};

class UpdateBus : public ::testing::Test {
protected:
    void SetUp() override { make_app(); }
    // An App of a build at version 7; the one before goes first.
    void make_app() {
        // Assignment alone would build the new App while the old one still lives, two of them over
        // the same folder.
        m_app.reset();
        AppSettings settings;
        settings.version_code = 7;
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/frame_shell.wasm", settings));
    }
    fs::path entry(std::string_view key) const { return m_app->host().storage_root / std::string(key); }
    // One channel pass: the 29 frames before it do nothing.
    void pump_once(const UpdateCalls& calls) {
        // From a counter of 0 the last of these calls does the pass and puts the counter back to
        // 0, so one pass can follow another without any bookkeeping in the test.
        for (uint32_t i = 0; i < update_pump_interval_frames; ++i) pump_update_bus(*m_app, calls);
    }
    void pump_once() { pump_once(m_calls.calls()); }
    // Declared before m_app and so destroyed after it: the folder outlives the App that stores in
    // it.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
    Counted m_calls;
};

// The pump over the App's own update service, whose downloads go to a fake update server; only
// the check's start is the test's own, so no manifest is asked for.
class UpdateBusChannel : public UpdateBus {
protected:
    void SetUp() override {
        // Set before the base class builds the App, so that whatever reads the certificate file
        // from then on finds the fake server's own authority.
        m_env.set("SSL_CERT_FILE", m_server.ca().string());
        UpdateBus::SetUp();
        // Without single_app the App counts as the collection, which answers a request with a log
        // line and starts nothing.
        m_app->single_app = true;
        m_real.start_check = [](const update::UpdateCheckStart&) { return Result<void, update::UpdateError>(); };
        log::set_filter("info,runtime::update_check=debug");
    }
    void TearDown() override {
        // Before the server goes.
        updates().raise_stop_flag();
        EXPECT_TRUE(updates().wait_for_update_threads(std::chrono::seconds(30))) << "a download thread did not stop";
        updates().stop_update_threads();
        log::set_filter("info");
    }
    update::UpdateService& updates() { return m_app->updates(); }
    // An offer whose package the server holds back for 12 s: the download is still running when
    // the test looks.
    update::UpdateOffer held_offer() const {
        // The 1000 comes back as the total in Downloading{0, 1000}, and "2.0" as the middle field
        // of the notices.
        return {"linux", m_server.origin("/hang") + "/downloads/Quorvane-2.0-linux.zip", std::string(64, 'a'), 1000,
                "2.0"};
    }
    void request(std::string_view value) { test::write_text(entry("pellwick.update.get"), value); }
    std::string notice() const {
        // A missing entry reads as "(none)", which keeps "no notice was written" apart from an
        // empty one.
        return fs::exists(entry("pellwick.update")) ? test::read_text(entry("pellwick.update")) : "(none)";
    }

    test::TempDir m_server_dir;
    test::FakeUpdateServer m_server{m_server_dir.path()};
    test::EnvScope m_env;
    UpdateCalls m_real;
};

TEST_F(UpdateBusChannel, RequestsReachTheRealActionsOnce) {
    struct Case {
        const char* value;
        bool offer;
        std::string notice;
        bool downloads;  // the package is asked for
        size_t nothing_staged_lines;
    };
    // White space around a request is ignored, so "1\n" downloads and " 2 " asks for an apply,
    // which with nothing staged leaves one log line. "12" is neither request and does nothing even
    // with an offer at hand, and "1" without an offer does nothing either. The inbox is emptied in
    // all four cases.
    const Case cases[] = {
        {"1\n", true, "downloading|2.0|", true, 0},
        {"12", true, "(none)", false, 0},
        {" 2 ", false, "(none)", false, 1},
        {"1", false, "(none)", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        make_app();
        m_app->single_app = true;
        // make_app builds over the same folder, so the notice of the case before is still there.
        fs::remove(entry("pellwick.update"));
        if (c.offer) updates().set_update_offer(held_offer());
        request(c.value);
        test::LogCapture logs;
        pump_once(m_real);
        EXPECT_EQ(test::read_text(entry("pellwick.update.get")), "");
        EXPECT_EQ(notice(), c.notice);
        EXPECT_EQ(logs.count_exact(update::nothing_staged_text), c.nothing_staged_lines);
        EXPECT_FALSE(updates().install_on_exit());
        // No thread starts without a download, so the marker request shows there was none.
        if (c.downloads) EXPECT_TRUE(m_server.wait_for_request("https", "/hang/"));
        else EXPECT_EQ(m_server.requests_to("https", "/hang/").size(), 0u);
    }
}

TEST_F(UpdateBusChannel, ASecondDownloadRequestWhileOneRunsIsIgnored) {
    updates().set_offered_version_code(20);
    updates().set_update_offer(held_offer());
    request("1");
    pump_once(m_real);
    EXPECT_EQ(notice(), "downloading|2.0|");
    // The state changes within the pass itself, before a byte has come: the total is taken from
    // the offer.
    EXPECT_EQ(updates().app_info().update_state, update::UpdateState(update::Downloading{0, 1000}));
    ASSERT_TRUE(m_server.wait_for_request("https", "/hang/"));

    request("1");
    test::LogCapture logs;
    pump_once(m_real);
    EXPECT_EQ(logs.count_exact(update::download_running_text), 1u) << logs.all();
    EXPECT_EQ(test::read_text(entry("pellwick.update.get")), "");

    // Leaving ends the transfer, which fails as any broken download does; the offer stays.
    updates().stop_update_threads();
    // wait_for_request above has already taken the first download's request off the list, so
    // anything left here would be a second one.
    EXPECT_EQ(m_server.requests_to("https", "/hang/").size(), 0u) << "a second download started";
    EXPECT_EQ(updates().app_info().update_state, update::UpdateState(update::DownloadFailed{20}));
    // The failure is known once the thread has ended, but it takes another pass to reach the
    // mailbox. Unlike "downloading", this notice carries the package's address in its last field.
    pump_once(m_real);
    EXPECT_EQ(notice(), "failed|2.0|" + held_offer().url);
    EXPECT_TRUE(updates().update_offer());
}

TEST_F(UpdateBusChannel, AnApplyWithAStagedCopyIsAnsweredInTheSameTurn) {
    // The test makes no files at these paths: answering the apply needs just the record of a
    // staged copy, as the install itself waits for the exit.
    updates().set_staged_update({update::PerFile{m_dir.path(), m_dir.path() / "quorvane"}, m_dir.path() / ".x.update", "2.0"});
    request("2");
    pump_once(m_real);
    EXPECT_TRUE(updates().install_on_exit());
    EXPECT_TRUE(staged_update_restart_requested(*m_app));
    EXPECT_EQ(notice(), "installing|2.0|");
    EXPECT_TRUE(updates().staged_update()) << "the copy stays for the install at exit";
}

TEST_F(UpdateBusChannel, OfTwoNoticesInOneTurnTheLaterIsWritten) {
    updates().set_update_status_text("available|2.0|https://example.invalid/p.zip");
    updates().set_update_status_text("staged|2.0|");
    pump_once(m_real);
    EXPECT_EQ(notice(), "staged|2.0|");
    // Nothing may stay behind, or the earlier notice would be written a turn later and hide the
    // newer state.
    EXPECT_FALSE(updates().take_update_status_text());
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
    // Counting from 1 makes 29 calls, one short of the pass.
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
    // Thirty counted frames would end at 0 as well, so it is the lines below that tell the two
    // apart: no check was started, the request is still there and the waiting notice was not
    // written.
    EXPECT_EQ(m_app->update_pump_counter, 0u);
    EXPECT_EQ(m_calls.checks, 0);
    EXPECT_EQ(test::read_text(entry("pellwick.update.get")), "1");
    EXPECT_FALSE(fs::exists(entry("pellwick.update")));
}

TEST_F(UpdateBus, ASwitchedOffChannelStopsThePump) {
    m_calls.channel_on = false;
    pump_once();
    // The SwitchedOff answer clears the version code, which puts the App in the state of the test
    // above, where the pump returns without counting frames.
    EXPECT_FALSE(m_app->version_code);
    EXPECT_EQ(m_app->update_pump_counter, 0u);
}

TEST_F(UpdateBus, InvitationsReachTheProductsInboxOnly) {
    struct Case {
        std::string code;
        bool delivered;
    };
    // A code is 1 to 12 ASCII letters or digits: twelve pass, thirteen do not. The last one is
    // five bytes long, so it is refused for the two bytes of its "é" and not for its length.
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
    // An App that is not the product leaves the code waiting. It is held outside the App, so
    // taking it below also clears it for the tests that follow.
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
    // The code is gone although the write failed, so it is not tried again on a later call.
    EXPECT_FALSE(take_pending_invitation());
}

}  // namespace
}  // namespace quorvane::shell
