// The channel's state in an update service and its two actions, with downloads going to the
// fake update server.
#include "update/update_channel.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/app_info.h"
#include "update/fake_update_server.h"
#include "update/install_plan.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

using namespace std::chrono_literals;

// Each case asks for the same error twice on one service: first with the profile a new service
// carries, then after register_platform has changed what profile() gives. SwapFailed names no
// product, so both its texts are equal.
TEST(UpdateErrorText, NamesTheProductInForce) {
    struct Case {
        UpdateError kind;
        std::string product, platform;
    };
    const Case cases[] = {
        {UpdateError::NotInstalled, "this copy is not an installed Tovandry Vadiv package",
         "this copy is not an installed Quorvane package"},
        {UpdateError::CannotReplaceItself, "Tovandry Vadiv cannot replace itself where it is installed",
         "Quorvane cannot replace itself where it is installed"},
        {UpdateError::NoAppInPackage, "the downloaded package did not hold a Tovandry Vadiv app",
         "the downloaded package did not hold a Quorvane app"},
        {UpdateError::SwapFailed, "the swap did not go through, so nothing was changed",
         "the swap did not go through, so nothing was changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        // Built anew for each case, so that the register_platform call of one case cannot carry
        // over into the first expectation of the next.
        UpdateService service;
        EXPECT_EQ(update_error_text(c.kind, service.profile()), c.product);
        service.profiles().register_platform();
        EXPECT_EQ(update_error_text(c.kind, service.profile()), c.platform);
    }
}

// Each test sets an offer, starts the action, waits for the threads and then reads what they left
// in the service: the state, the one-shot status text and the log.
class UpdateActions : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("SSL_CERT_FILE", m_server.ca().string());
        log::set_filter("info,runtime::update_check=debug");
    }
    // The threads stop before the filter goes back, so none of them is still logging when it
    // changes.
    void TearDown() override {
        m_service.stop_update_threads();
        log::set_filter("info");
    }
    UpdateOffer offer(const std::string& url) const { return {"linux", url, std::string(64, 'a'), 1000, "1.2.0"}; }

    test::TempDir m_dir;
    // Its initializer reads m_dir's path, so m_dir has to stay declared above it; in reverse order
    // the server then goes before its folder.
    test::FakeUpdateServer m_server{m_dir.path()};
    test::EnvScope m_env;
    UpdateService m_service;  // last: its threads are joined before the server goes
};

TEST_F(UpdateActions, WithoutAnOfferADownloadDoesNothing) {
    test::LogCapture logs;
    m_service.start_update_download();
    EXPECT_TRUE(m_service.wait_for_update_threads(30s));
    EXPECT_FALSE(m_service.take_update_status_text());
    EXPECT_EQ(m_service.app_info().update_state, UpdateState(NotChecked{}));
    // SetUp also lets the debug lines of runtime::update_check through, so an empty capture means
    // not even those were written.
    EXPECT_EQ(logs.all(), "");
}

TEST_F(UpdateActions, AFailedDownloadOffersARetryOfTheSameOffer) {
    // Nothing serves the package: the download fails, and a second request tries again.
    const std::string url = m_server.origin() + "/downloads/Quorvane-1.2.0-linux.zip";
    // The version code is kept apart from the offer, and DownloadFailed carries it: 12 here, 0 in
    // the tests that never set it.
    m_service.set_offered_version_code(12);
    m_service.set_update_offer(offer(url));
    // The offer is not set again for the second pass, so that pass works only if the failure kept
    // it and let a new thread start.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        test::LogCapture logs;
        m_service.start_update_download();
        EXPECT_EQ(m_service.take_update_status_text(), "downloading|1.2.0|");
        ASSERT_TRUE(m_server.wait_for_request("https", "/downloads/Quorvane-1.2.0-linux.zip"));
        ASSERT_TRUE(m_service.wait_for_update_threads(30s));
        EXPECT_EQ(m_service.app_info().update_state, UpdateState(DownloadFailed{12}));
        // Taking the text at the start of the download emptied the slot, so this is the later
        // notice. A failure puts the package's URL in the last field, which the downloading notice
        // leaves empty.
        EXPECT_EQ(m_service.take_update_status_text(), "failed|1.2.0|" + url);
        EXPECT_EQ(logs.count_exact("The 1.2.0 download did not complete; offering a retry"), 1u) << logs.all();
        EXPECT_EQ(m_service.update_offer(), offer(url));
    }
}

TEST_F(UpdateActions, APackageOffAnHttpsAddressIsNeverFetched) {
    const std::string url = m_server.http_origin() + "/downloads/Quorvane-1.2.0-linux.zip";
    m_service.set_update_offer(offer(url));
    m_service.start_update_download();
    ASSERT_TRUE(m_service.wait_for_update_threads(30s));
    EXPECT_EQ(m_service.app_info().update_state, UpdateState(DownloadFailed{0}));
    // The failure alone could also come from a refused connection; the empty request list shows
    // that the plain http address was never asked.
    EXPECT_EQ(m_server.requests_to("http", "/").size(), 0u);
}

TEST_F(UpdateActions, LeavingStopsAHeldDownload) {
    m_service.set_update_offer(offer(m_server.origin("/hang") + "/downloads/p.zip"));
    m_service.start_update_download();
    // Waiting for the request puts the stop in the middle of a transfer; without it, the flag
    // could go up before the thread had connected.
    ASSERT_TRUE(m_server.wait_for_request("https", "/hang/"));
    // A wait of 0 ms is only a look: false means that the thread is still running.
    EXPECT_FALSE(m_service.wait_for_update_threads(0ms)) << "the server holds the package back";
    m_service.raise_stop_flag();
    EXPECT_TRUE(m_service.wait_for_update_threads(30s)) << "the stop ends the held download";
    m_service.stop_update_threads();
    EXPECT_EQ(m_service.app_info().update_state, UpdateState(DownloadFailed{0}));
}

TEST_F(UpdateActions, ADownloadEndedByAnExceptionLetsTheNextOneRun) {
    m_service.set_update_offer(offer(m_server.origin() + "/downloads/p.zip"));
    std::atomic<int> runs{0};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        test::LogCapture logs;
        // The given function runs on the download thread in place of the real download, so the
        // exception leaves it there and not in the test.
        m_service.start_update_download_with([&runs](const UpdateOffer&) {
            ++runs;
            throw std::runtime_error("out of memory, say");
        });
        ASSERT_TRUE(m_service.wait_for_update_threads(30s));
        // The count reaches 2 only if the first thread's end by exception freed the way for
        // another; a thread still counted as running would keep it at 1.
        EXPECT_EQ(runs.load(), attempt);
        // The thread's end logs it once the thread is counted out.
        EXPECT_TRUE(test::wait_until(
            [&] { return logs.count("thread quorvane-update-download ended by an exception: out of memory, say") == 1; },
            "the exception's line"))
            << logs.all();
    }
}

TEST_F(UpdateActions, AnApplyNeedsAStagedCopy) {
    test::LogCapture logs;
    m_service.restart_into_staged();
    EXPECT_FALSE(m_service.install_on_exit());
    EXPECT_FALSE(m_service.take_update_status_text());
    EXPECT_EQ(logs.count_exact(nothing_staged_text), 1u);

    // The slot is filled by hand and nothing is written to disk: the apply only raises the
    // install-on-exit flag and sets the notice, and the staged update stays in its slot for the
    // exit to use.
    m_service.set_staged_update({PerFile{m_dir.path(), m_dir.path() / "q"}, m_dir.path() / ".x.update", "1.2.0"});
    m_service.restart_into_staged();
    EXPECT_TRUE(m_service.install_on_exit());
    EXPECT_EQ(m_service.take_update_status_text(), "installing|1.2.0|");
    EXPECT_TRUE(m_service.staged_update());
    EXPECT_EQ(m_service.app_info().update_state, UpdateState(NotChecked{})) << "an apply leaves the state";
}

// There is one slot for the status text, not a queue: setting overwrites what was not taken, and
// taking empties it.
TEST(UpdateNotices, TheNewestReplacesAnUndeliveredOne) {
    UpdateService service;
    service.set_update_status_text("available|2.0|u");
    service.set_update_status_text("staged|2.0|");
    EXPECT_EQ(service.take_update_status_text(), "staged|2.0|");
    EXPECT_FALSE(service.take_update_status_text());
}

}  // namespace
}  // namespace quorvane::update
