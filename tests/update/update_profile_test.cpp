// The two update channels, the write-once choice between them, the start-up's record of the
// version, and the origin a test may put in place of the build's sites.
#include "update/update_profile.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"
#include "update/app_info.h"
#include "update/fake_update_server.h"
#include "update/update_check.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

// GoogleTest builds a new fixture object for each test, so m_env lasts for one test and is set up
// again for the next.
class UpdateProfiles : public ::testing::Test {
protected:
    // Each test makes its services after this, so they read the build's sites.
    void SetUp() override { m_env.set("QUORVANE_UPDATE_HOST", std::nullopt); }
    test::EnvScope m_env;
};

// The platform channel needs both the app id "quorvane" and a version code. The third row gives a
// code alone: the product channel stays and the name falls back to "0.1.0". The last row has the
// right id but no code, so the channel stays and nothing is recorded, leaving an empty name and 0.
TEST_F(UpdateProfiles, TheStartUpChoosesTheChannelOnlyWithAVersionCode) {
    struct Case {
        std::optional<std::string> app_id;
        std::optional<std::string> version_name;
        std::optional<uint32_t> version_code;
        std::string request_entry;
        // Together with request_entry this tells the channels apart: 1 << 30 is the platform's 1
        // GiB, 512 << 20 the product's 512 MiB.
        uint64_t max_package_bytes;
        std::string recorded_name;
        uint32_t recorded_code;
    };
    const Case cases[] = {
        {"quorvane", "1.0.0", 3, "quorvane.update.get", uint64_t{1} << 30, "1.0.0", 3},
        {"pellwick", "1.0.0", 3, "pellwick.update.get", uint64_t{512} << 20, "1.0.0", 3},
        {std::nullopt, std::nullopt, 3, "pellwick.update.get", uint64_t{512} << 20, "0.1.0", 3},
        {"quorvane", "1.0.0", std::nullopt, "pellwick.update.get", uint64_t{512} << 20, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app_id.value_or("(no app id)") + " " + (c.version_code ? "with a code" : "without a code"));
        // The choice is write-once, so a service shared by the rows would carry the first row's
        // platform channel into the others.
        UpdateService service;
        // A read before the start-up registers nothing: the start-up still decides.
        EXPECT_EQ(service.profile().display_name, "Tovandry Vadiv");
        record_app_version(service, c.app_id, c.version_name, c.version_code);
        EXPECT_EQ(service.profile().request_entry, c.request_entry);
        EXPECT_EQ(service.profile().max_package_bytes, c.max_package_bytes);
        const AppInfo info = service.app_info();
        EXPECT_EQ(info.version_name, c.recorded_name);
        EXPECT_EQ(info.version_code, c.recorded_code);
    }
}

TEST_F(UpdateProfiles, TheFirstRegistrationIsFinal) {
    UpdateService service;
    service.profiles().register_platform();
    service.profiles().register_platform();
    // Comparing addresses shows that profile() refers to the stored platform profile itself and
    // not to an equal copy.
    EXPECT_EQ(&service.profile(), &service.profiles().platform());
    const UpdateProfile& platform = service.profile();
    EXPECT_EQ(platform.display_name, "Quorvane");
    EXPECT_EQ(platform.artifact_stem, "Quorvane");
    EXPECT_EQ(platform.no_check_env, "QUORVANE_NO_UPDATE_CHECK");
    EXPECT_EQ(platform.status_entry, "quorvane.update");
    EXPECT_EQ(platform.off_entry, "quorvane.update.off");
    EXPECT_EQ(platform.manifest_url, "https://quorvane.invalid/downloads/manifest.json");
    EXPECT_EQ(platform.downloads_base, "https://quorvane.invalid/downloads/");
    // The product profile can still be read after the platform was chosen: registering selects
    // between two profiles and replaces neither.
    const UpdateProfile& product = service.profiles().product();
    EXPECT_EQ(product.artifact_stem, "Tovandry-Vadiv");
    EXPECT_EQ(product.no_check_env, "TOVANDRY_VUVUD_NO_UPDATE_CHECK");
    EXPECT_EQ(product.manifest_url, "https://tovandry-vadiv.invalid/downloads/manifest.json");
}

// Reads and registrations overlap on one service. Whatever the interleaving, a read that comes
// first must not fix the product channel, and the repeated registrations must agree.
TEST_F(UpdateProfiles, RegistrationFromManyThreadsPicksThePlatformOnce) {
    UpdateService service;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&service] {
            (void)service.profile();
            service.profiles().register_platform();
        });
    // All registrations are finished before the check below, and a std::thread destroyed while
    // still joinable would end the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(&service.profile(), &service.profiles().platform());
}

// The override has three results: an origin, no origin because the value is unset or empty, and an
// error for text that is not a bare https origin. A single trailing slash is dropped, while a
// path, a query, a user part or an upper-case scheme is refused.
TEST_F(UpdateProfiles, TheUpdateHostMustBeAnHttpsOrigin) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> origin;
        bool warned;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443", false},
        {"https://updates.example.org/", "https://updates.example.org", false},
        {"https://[::1]:9000", "https://[::1]:9000", false},
        {std::nullopt, std::nullopt, false},
        {"", std::nullopt, false},
        {"http://127.0.0.1:8443", std::nullopt, true},
        {"https://", std::nullopt, true},
        {"https://host/path", std::nullopt, true},
        {"https://user@host", std::nullopt, true},
        {"https://host?x=1", std::nullopt, true},
        {"HTTPS://host", std::nullopt, true},
        {"https://host name", std::nullopt, true},
        {"127.0.0.1:8443", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const auto origin = update_host_override(c.value);
        // An error is folded into "no origin" here, so this check cannot tell it from an unset
        // value. The message check that follows does.
        EXPECT_EQ(origin.value_or(std::nullopt), c.origin);
        EXPECT_EQ(origin.ok() ? "" : origin.error().message(),
                  c.warned ? "QUORVANE_UPDATE_HOST ignored: not an https origin" : "");
    }
}

TEST_F(UpdateProfiles, TheUpdateHostReplacesBothSites) {
    // The variable has to be set before the service is made. Its trailing slash must not survive,
    // or the URLs would contain "//downloads".
    m_env.set("QUORVANE_UPDATE_HOST", "https://127.0.0.1:4443/");
    UpdateService hosted;
    EXPECT_EQ(hosted.profiles().product().manifest_url, "https://127.0.0.1:4443/downloads/manifest.json");
    EXPECT_EQ(hosted.profiles().platform().downloads_base, "https://127.0.0.1:4443/downloads/");

    m_env.set("QUORVANE_UPDATE_HOST", "http://127.0.0.1:4443");
    // The capture starts before the service is made, so a warning given during construction is
    // counted too. The refused value leaves the build's own site in place.
    test::LogCapture logs;
    UpdateService service;
    EXPECT_EQ(service.profiles().platform().manifest_url, "https://quorvane.invalid/downloads/manifest.json");
    EXPECT_EQ(logs.count_exact("QUORVANE_UPDATE_HOST ignored: not an https origin"), 1u) << "warned once a run";
}

TEST(AppInfoRecord, EachStateSetStampsItsOwnTime) {
    UpdateService service;
    EXPECT_FALSE(service.app_info().state_since);
    EXPECT_EQ(service.app_info().update_state, UpdateState(NotChecked{}));
    service.set_update_state(Checking{});
    const auto first = *service.app_info().state_since;
    // Let the clock move past the first stamp, so the second can only equal it by not moving.
    while (std::chrono::steady_clock::now() <= first) {
    }
    // Taken after the loop, so it is later than the first stamp. A second stamp at or after it
    // must be new, even though Checking replaces an equal Checking.
    const auto before = std::chrono::steady_clock::now();
    service.set_update_state(Checking{});
    const AppInfo info = service.app_info();
    EXPECT_GE(*info.state_since, before);
    EXPECT_EQ(info.update_state, UpdateState(Checking{}));
    service.set_update_state(CheckFailed{"could not read the manifest"});
    EXPECT_EQ(std::get<CheckFailed>(service.app_info().update_state).reason, "could not read the manifest");
}

}  // namespace
}  // namespace quorvane::update
