// The download of an offered package, against the fake update server over HTTPS, staged over a
// temporary installation: exact size and checksum, a byte short or long, the checksum's forms,
// a body with no length, a missing file, and a staged record that cannot be written.
#include "update/package_download.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/app_info.h"
#include "update/fake_update_server.h"
#include "update/update_packages.h"
#include "update/update_profile.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

class PackageDownload : public ::testing::Test {
protected:
    void SetUp() override {
        reset_update_channel();
        reset_update_profile();
        reset_app_info();
        m_env.set("SSL_CERT_FILE", m_server.ca().string());
        m_env.set("XDG_CACHE_HOME", (m_dir.path() / "cache").string());
        // Over 256 KiB, so the state moves more than once.
        m_package = test::zip_of({{"Game-1.2.0/quorvane", test::bytes_of("#!/bin/sh\necho new\n"), 0100755},
                                  {"Game-1.2.0/data.bin", test::noise(700'000), 0100644}});
        test::write_bytes(m_server.folder() / "pkg.zip", m_package);
    }
    void TearDown() override { reset_update_channel(); }

    UpdateOffer offer(std::string route = "") const {
        return {"linux", m_server.origin(route) + "/downloads/pkg.zip", test::sha256_hex(m_package), m_package.size(), "1.2.0"};
    }
    // One download as the channel runs it: the offered code 120, the state at nothing received.
    std::vector<uint64_t> run(const UpdateOffer& o) {
        set_offered_version_code(120);
        set_update_state(Downloading{0, o.bytes});
        std::vector<uint64_t> progress;
        DownloadSeams seams;
        seams.plan = std::optional<InstallPlan>(m_install.plan());
        seams.on_progress = [&](uint64_t received) { progress.push_back(received); };
        seams.downloads.reveal = [](const fs::path&) -> Result<void> { return ok(); };
        seams.downloads.downloads_dir = [this] { return m_dir.path() / "Downloads"; };
        run_update_download(o, seams);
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
        reset_update_channel();
        fs::remove_all(staging());
        UpdateOffer o = offer(c.route);
        if (c.bytes) o.bytes = *c.bytes;
        if (c.sha) o.sha256 = *c.sha;
        test::LogCapture logs;
        const std::vector<uint64_t> progress = run(o);
        const AppInfo info = app_info();
        EXPECT_EQ(cache_files(), 0u) << "the received file has no name";
        if (c.staged) {
            EXPECT_EQ(info.update_state, UpdateState(Staged{120}));
            EXPECT_EQ(take_update_status_text(), "staged|1.2.0|");
            EXPECT_EQ(staged_version_code(), 120u);
            const std::optional<StagedUpdate> staged = staged_update();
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
        EXPECT_EQ(take_update_status_text(), "failed|1.2.0|" + o.url);
        EXPECT_FALSE(staged_update());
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
    EXPECT_EQ(app_info().update_state, UpdateState(Staged{120}));
    EXPECT_EQ(take_update_status_text(), "staged|1.2.0|");
    EXPECT_TRUE(staged_update());
    EXPECT_EQ(logs.count("Could not record what was staged: "), 1u) << logs.all();
    EXPECT_EQ(cache_files(), 0u);
}

TEST_F(PackageDownload, APackageThatCannotStageGoesToDownloads) {
    // The install folder is gone: the copy cannot replace itself.
    fs::remove_all(m_install.dir);
    run(offer());
    const fs::path saved = m_dir.path() / "Downloads" / "Tovandry-Vadiv-1.2.0-linux.zip";
    EXPECT_EQ(take_update_status_text(), "readonly|1.2.0|" + saved.string());
    EXPECT_EQ(test::read_bytes(saved), m_package);
    // The state stays where the download left it.
    EXPECT_EQ(app_info().update_state, UpdateState(Downloading{m_package.size(), m_package.size()}));
    EXPECT_FALSE(staged_update());
}

TEST_F(PackageDownload, NothingStagesOnceTheInstallHasBegun) {
    raise_update_stop_flag();
    test::LogCapture logs;
    run(offer());
    EXPECT_FALSE(staged_update());
    EXPECT_FALSE(fs::exists(staging()));
}

}  // namespace
}  // namespace quorvane::update
