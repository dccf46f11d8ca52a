/*
 * Checks how an asset path is sorted into a category and an extension, and what AssetProfile logs
 * as texture decodes are recorded. The profile writes a line for each decode and, at the fiftieth,
 * a summary with one line per category seen. The tests read those lines through the fixture's log
 * capture, so the wording and number format are part of what is checked.
 */
#include "host/asset_profile.h"

#include <cstdlib>

#include "core/log.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

TEST(ProfileCategory, MatchesPathTextAsWritten) {
    struct Case {
        std::string_view path, category;
    };
    // A folder name counts only with a slash on both sides, so "objects/tree.png" is "other" while
    // "pack/objects/tree.png" is "objects". When two names match, sdf and objects both win over
    // ui.
    const Case cases[] = {{"assets/objects/tree.png", "objects"}, {"pack/objects/tree.png", "objects"},
                          {"objects/tree.png", "other"},          {"ui/sdf/icon.png", "sdf"},
                          {"assets/ui/button.png", "ui"},         {"assets/UI/button.png", "other"},
                          {"assets/ui/sdf/x.png", "sdf"},         {"x/objects/ui/y.png", "objects"},
                          {"", "other"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(profile_category(c.path), c.category);
    }
}

TEST(PathExtension, IsTheTextAfterTheLastDotOfTheName) {
    struct Case {
        std::string_view path, ext;
    };
    // The dot has to be in the last path component and not be its first character: the one in
    // "dir.v2/file" belongs to a folder.
    const Case cases[] = {{"assets/a.png", "png"}, {"a.tar.gz", "gz"}, {"assets/noext", ""},
                          {"assets/.hidden", ""},  {"dir.v2/file", ""}, {"x.", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_extension(c.path), c.ext);
    }
}

class AssetProfileTest : public ::testing::Test {
protected:
    test::LogCapture m_log;
};

TEST_F(AssetProfileTest, LogsEachDecodeAndSummarisesEveryFifty) {
    AssetProfile profile;
    const char* paths[] = {"assets/objects/tree.png", "assets/ui/button.png", "sprite"};
    // Cycling three paths over 49 calls gives objects 17 decodes, ui 16 and "other" 16, one short
    // of a summary.
    for (int i = 0; i < 49; ++i)
        profile.record_texture_decode(paths[i % 3], {100, 400, 10, 10, 1.0, 2.0, 3.5});
    EXPECT_TRUE(m_log.matching("asset_profile summary").empty());
    auto decodes = m_log.matching("asset_profile decode ");
    ASSERT_EQ(decodes.size(), 49u);
    EXPECT_EQ(decodes[0],
              "INFO runtime::wasm asset_profile decode path=assets/objects/tree.png ext=png bytes=100 rgba=400 "
              "dims=10x10 read_ms=1.000 decode_ms=2.000 total_worker_ms=3.500");
    EXPECT_NE(decodes[2].find("path=sprite ext= bytes="), std::string::npos);

    // The fiftieth decode goes to ui and brings it to 17.
    profile.record_texture_decode("assets/ui/button.png", {100, 400, 10, 10, 1.0, 2.0, 3.5});
    // The trailing space keeps the summary_category lines out of this match.
    auto summary = m_log.matching("asset_profile summary ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0],
              "INFO runtime::wasm asset_profile summary decode_calls=50 read_ms=50.000 decode_ms=100.000 "
              "encoded_bytes=5000 decoded_bytes=20000");
    auto categories = m_log.matching("asset_profile summary_category ");
    ASSERT_EQ(categories.size(), 3u);
    // Sorted so that the checks don't depend on the order in which categories are logged.
    std::sort(categories.begin(), categories.end());
    EXPECT_EQ(categories[0],
              "INFO runtime::wasm asset_profile summary_category category=objects calls=17 read_ms=17.000 "
              "decode_ms=34.000 encoded_bytes=1700 decoded_bytes=6800");
    EXPECT_NE(categories[1].find("category=other calls=16 "), std::string::npos);
    EXPECT_NE(categories[2].find("category=ui calls=17 "), std::string::npos);
    EXPECT_EQ(profile.totals().calls, 50u);
}

TEST_F(AssetProfileTest, SwitchIsReadAtEachUse) {
    unsetenv("QUORVANE_PROFILE_ASSETS");
    EXPECT_FALSE(asset_profiling_enabled());
    setenv("QUORVANE_PROFILE_ASSETS", "", 1);   // any value, even empty, turns it on
    EXPECT_TRUE(asset_profiling_enabled());
    unsetenv("QUORVANE_PROFILE_ASSETS");
    EXPECT_FALSE(asset_profiling_enabled());
}

}  // namespace
}  // namespace quorvane::host
