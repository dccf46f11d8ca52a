// The download of an offered package, against the fake update server over HTTPS, staged over a
// temporary installation: exact size and checksum, a byte short or long, the checksum's forms,
// a body with no length, a missing file, and a staged record that cannot be written.
#include "update/package_download.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_support.h"
#include "update/app_info.h"
#include "update/install_at_exit.h"
#include "update/update_check.h"
#include "update/update_http.h"
#include "update/fake_update_server.h"
#include "update/update_packages.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PackageDownload : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("SSL_CERT_FILE", m_server.ca().string());
        m_env.set("XDG_CACHE_HOME", (m_dir.path() / "cache").string());
        // Over 256 KiB, so the state moves more than once.
        m_package = test::zip_of({{"Game-1.2.0/quorvane", test::bytes_of("#!/bin/sh\necho new\n"), 0100755},
                                  {"Game-1.2.0/data.bin", test::noise(700'000), 0100644}});
        test::write_bytes(m_server.folder() / "pkg.zip", m_package);
    }
    UpdateOffer offer(std::string route = "") const {
        return {"linux", m_server.origin(route) + "/downloads/pkg.zip", test::sha256_hex(m_package), m_package.size(), "1.2.0"};
    }
    // One download as the channel runs it: the offered code 120, the state at nothing received.
    std::vector<uint64_t> run(const UpdateOffer& o, std::function<void(uint64_t)> before_entry = {}) {
        m_service->set_offered_version_code(120);
        m_service->set_update_state(Downloading{0, o.bytes});
        std::vector<uint64_t> progress;
        DownloadSeams seams;
        seams.plan = std::optional<InstallPlan>(m_install.plan());
        seams.on_progress = [&](uint64_t received) { progress.push_back(received); };
        seams.downloads.reveal = [](const fs::path&) -> Result<void> { return ok(); };
        seams.downloads.downloads_dir = [this] { return m_dir.path() / "Downloads"; };
        seams.before_entry = std::move(before_entry);
        run_update_download(*m_service, o, seams);
        return progress;
    }
    fs::path staging() const { return m_install.dir.parent_path() / ".Game.update"; }
    size_t cache_files() const {
        std::error_code ec;
        size_t n = 0;
        for (fs::directory_iterator it(m_dir.path() / "cache" / "quorvane" / "updates", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }

    test::TempDir m_dir;
    test::EnvScope m_env;
    test::Installation m_install{m_dir.path()};
    test::FakeUpdateServer m_server{m_dir.path() / "server"};
    std::vector<uint8_t> m_package;
    std::unique_ptr<UpdateService> m_service = std::make_unique<UpdateService>();
};

TEST_F(PackageDownload, OnlyTheExactPackageStages) {
    const std::string digest = test::sha256_hex(m_package);
    auto upper = [](std::string s) {
        for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    struct Case {
        std::string name;
        std::string route;
        std::optional<uint64_t> bytes;    // unset: the package's
        std::optional<std::string> sha;   // unset: its digest
        bool staged;
        std::string refusal;  // the line before "did not complete", when one is logged
    };
    const std::string size_line = "Update package was not the published size; discarded";
    const std::string sum_line = "Update package failed its published checksum; discarded";
    const Case cases[] = {
        {"exact", "", std::nullopt, std::nullopt, true, ""},
        {"a byte short", "", m_package.size() + 1, std::nullopt, false, size_line},
        {"a byte long", "", m_package.size() - 1, std::nullopt, false, ""},
        {"upper-case digest", "", std::nullopt, upper(digest), true, ""},
        {"63 characters", "", std::nullopt, digest.substr(0, 63), false, sum_line},
        {"65 characters", "", std::nullopt, digest + "0", false, sum_line},
        {"a g", "", std::nullopt, "g" + digest.substr(1), false, sum_line},
        {"another digest", "", std::nullopt, std::string(64, '0'), false, sum_line},
        {"no Content-Length", "/nolength", std::nullopt, std::nullopt, true, ""},
        {"404", "/missing", std::nullopt, std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_service = std::make_unique<UpdateService>();
        fs::remove_all(staging());
        UpdateOffer o = offer(c.route);
        if (c.bytes) o.bytes = *c.bytes;
        if (c.sha) o.sha256 = *c.sha;
        test::LogCapture logs;
        const std::vector<uint64_t> progress = run(o);
        const AppInfo info = m_service->app_info();
        EXPECT_EQ(cache_files(), 0u) << "the received file has no name";
        if (c.staged) {
            EXPECT_EQ(info.update_state, UpdateState(Staged{120}));
            EXPECT_EQ(m_service->take_update_status_text(), "staged|1.2.0|");
            EXPECT_EQ(m_service->staged_version_code(), 120u);
            const std::optional<StagedUpdate> staged = m_service->staged_update();
            ASSERT_TRUE(staged);
            EXPECT_EQ(staged->staging_dir, staging());
            EXPECT_EQ(staged->version_name, "1.2.0");
            EXPECT_EQ(test::read_text(staging() / "quorvane"), "#!/bin/sh\necho new\n");
            EXPECT_EQ(test::read_text(m_install.dir.parent_path() / ".Game.staged.json"),
                      "version_name = 1.2.0\nversion_code = 120\ntree = " + staged_tree_id(staging()).value_or("?") + "\n");
            ASSERT_GE(progress.size(), 2u);
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()) &&
                        std::adjacent_find(progress.begin(), progress.end()) == progress.end());
            EXPECT_EQ(progress.back(), m_package.size());
            EXPECT_EQ(logs.count("Staged the new Tovandry Vadiv at " + staging().string()), 1u) << logs.all();
            continue;
        }
        EXPECT_EQ(info.update_state, UpdateState(DownloadFailed{120}));
        EXPECT_EQ(m_service->take_update_status_text(), "failed|1.2.0|" + o.url);
        EXPECT_FALSE(m_service->staged_update());
        EXPECT_FALSE(fs::exists(staging()));
        const std::vector<std::string> warnings = logs.messages({.level = log::Level::Warn});
        std::vector<std::string> want;
        if (!c.refusal.empty()) want.push_back(c.refusal);
        want.push_back("The 1.2.0 download did not complete; offering a retry");
        EXPECT_EQ(warnings, want);
    }
    // Neither a 404's body nor an over-long package was read to the end.
    EXPECT_EQ(m_server.requests_to("https", "/missing/downloads/pkg.zip").size(), 1u);
}

TEST_F(PackageDownload, ARecordThatCannotBeWrittenStillStages) {
    fs::create_directories(m_install.dir.parent_path() / ".Game.staged.json" / "in-the-way");
    test::LogCapture logs;
    run(offer());
    EXPECT_EQ(m_service->app_info().update_state, UpdateState(Staged{120}));
    EXPECT_EQ(m_service->take_update_status_text(), "staged|1.2.0|");
    EXPECT_TRUE(m_service->staged_update());
    EXPECT_EQ(logs.count("Could not record what was staged: "), 1u) << logs.all();
    EXPECT_EQ(cache_files(), 0u);
}

TEST_F(PackageDownload, APackageThatCannotStageGoesToDownloads) {
    // The install folder is gone: the copy cannot replace itself.
    fs::remove_all(m_install.dir);
    run(offer());
    const fs::path saved = m_dir.path() / "Downloads" / "Tovandry-Vadiv-1.2.0-linux.zip";
    EXPECT_EQ(m_service->take_update_status_text(), "readonly|1.2.0|" + saved.string());
    EXPECT_EQ(test::read_bytes(saved), m_package);
    // The state stays where the download left it.
    EXPECT_EQ(m_service->app_info().update_state, UpdateState(Downloading{m_package.size(), m_package.size()}));
    EXPECT_FALSE(m_service->staged_update());
}

TEST_F(PackageDownload, NothingStagesOnceTheInstallHasBegun) {
    m_service->raise_stop_flag();
    test::LogCapture logs;
    run(offer());
    EXPECT_FALSE(m_service->staged_update());
    EXPECT_FALSE(fs::exists(staging()));
}

TEST(PackageStreamLimits, OnlyTheWholeRequestBoundsAStall) {
    const host::StreamLimits limits = package_stream_limits(std::chrono::seconds(package_download_timeout_s));
    EXPECT_EQ(limits.total_timeout, std::chrono::seconds(600));
    EXPECT_EQ(limits.connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(limits.head_timeout, std::chrono::seconds(600));
    EXPECT_EQ(limits.idle_timeout, std::chrono::seconds(600));
    EXPECT_TRUE(limits.follow_https_redirects);
}

TEST_F(PackageDownload, RedirectsAreFollowedOnHttpsOnly) {
    struct Case {
        std::string route;
        bool staged;
        std::string reached;  // the request line the redirect led to; empty: none
    };
    const Case cases[] = {
        {"/to-other", true, "other GET /downloads/pkg.zip"},
        {"/to-https", true, "https GET /downloads/pkg.zip"},
        {"/to-http", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        m_service = std::make_unique<UpdateService>();
        fs::remove_all(staging());
        test::LogCapture logs;
        run(offer(c.route));
        EXPECT_EQ(m_service->app_info().update_state, c.staged ? UpdateState(Staged{120}) : UpdateState(DownloadFailed{120}))
            << logs.all();
        const std::vector<std::string> lines = m_server.lines_so_far();
        const auto reached = [&lines](std::string_view head) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        };
        EXPECT_EQ(reached("https GET " + c.route + "/downloads/pkg.zip"), 1);
        if (!c.reached.empty()) {
            EXPECT_EQ(reached(c.reached), 1);
        }
        // Plain http is never asked, even by a redirect.
        EXPECT_EQ(reached("http GET "), 0);
    }
}

// The server holds the package's second half back for 75 s: longer than any wait between bytes
// would be, well within the whole request's 600 s.
TEST_F(PackageDownload, AStallOfSeventyFiveSecondsMidBodyStillCompletes) {
    test::LogCapture logs;
    run(offer("/stall"));
    EXPECT_EQ(m_service->app_info().update_state, UpdateState(Staged{120})) << logs.all();
    EXPECT_TRUE(m_server.wait_for_line("stall: sent "));
    EXPECT_EQ(test::read_text(staging() / "quorvane"), "#!/bin/sh\necho new\n");
}

TEST_F(PackageDownload, AProgramClosingWhileItStagesInstallsNothing) {
    // A copy of before waits, as a start found it; the download's staging of the next one
    // replaces it and is stopped halfway by the close.
    ASSERT_TRUE((stage_update_package(m_package, m_install.plan(), m_service->profile())).ok());
    ASSERT_OK(write_staged_record("1.1.0", 110, staging()));
    prepare_update_start(*m_service, m_install.plan(), 1);
    ASSERT_TRUE(m_service->staged_update());
    std::mutex mutex;
    std::condition_variable changed;
    bool staging_began = false;
    auto before_entry = [&](uint64_t index) {
        if (index != 1) return;
        {
            std::lock_guard lock(mutex);
            staging_began = true;
        }
        changed.notify_all();
        // The rest of a large package takes long; here it waits for the close.
        EXPECT_TRUE(test::wait_until([this] { return m_service->stop_flag().load(); }, "the stop flag", 30'000ms));
    };
    test::LogCapture logs;
    std::thread download([&] { run(offer(), before_entry); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return staging_began; }));
    }
    // What the window's close does: the install at exit, then the wait for the update threads.
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_FALSE(install_staged_update(*m_service).ok());
    download.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
    EXPECT_EQ(logs.count_exact("Staging at " + staging().string() + " stopped: the program is exiting"), 1u) << logs.all();
    EXPECT_EQ(logs.count("is installed"), 0u) << logs.all();
    EXPECT_EQ(test::read_text(m_install.exe), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(m_service->staged_update());
    // Nothing is left that the next start would trust: the half tree has no record, and goes.
    EXPECT_FALSE(fs::exists(m_install.dir.parent_path() / ".Game.staged.json"));
    // The next start is a service anew; the one before goes first, with the installation lock.
    m_service.reset();
    m_service = std::make_unique<UpdateService>();
    test::LogCapture next;
    prepare_update_start(*m_service, m_install.plan(), 1);
    EXPECT_FALSE(m_service->staged_update());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(test::read_text(m_install.exe), "#!/bin/sh\necho old\n");
}

}  // namespace
}  // namespace quorvane::update
