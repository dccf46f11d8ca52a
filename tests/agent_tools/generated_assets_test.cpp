#include "agent_tools/generated_assets.h"

#include <algorithm>

#include "support/test_support.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class GeneratedAssetsTest : public ::testing::Test {
protected:
    fs::path mod() const { return m_dir.path() / "mods" / "cats"; }
    fs::path images() const { return mod() / "assets" / "images"; }
    void plant(std::string_view name) {
        fs::create_directories(images());
        test::write_text(images() / name, "old");
    }
    std::optional<std::string> save(std::string_view name, std::string_view bytes = "new",
                                    const core::SaveFault& fault = {}) {
        return save_generated_asset(mod(), "images", name, bytes_of(bytes), fault);
    }

    test::TempDir m_dir;
};

TEST_F(GeneratedAssetsTest, TakesTheFirstFreeName) {
    struct Case {
        std::vector<std::string> present;
        std::string name;
        std::optional<std::string> saved;
    };
    const std::vector<Case> cases = {
        {{}, "cat.png", "assets/images/cat.png"},
        {{"cat.png", "cat_2.png"}, "cat.png", "assets/images/cat_3.png"},
        {{"my.cat.png"}, "my.cat.png", "assets/images/my.cat_2.png"},
        {{"cat"}, "cat", "assets/images/cat_2"},
        {{".png"}, ".png", "assets/images/.png_2"},
        {{"a."}, "a.", "assets/images/a_2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mod());
        for (const auto& name : c.present) plant(name);
        EXPECT_EQ(save(c.name), c.saved);
        EXPECT_EQ(test::read_text(mod() / *c.saved), "new");
        for (const auto& name : c.present) EXPECT_EQ(test::read_text(images() / name), "old") << name;
    }
}

TEST_F(GeneratedAssetsTest, AFolderOfThatNameCountsAsTaken) {
    fs::create_directories(images() / "cat.png");
    EXPECT_EQ(save("cat.png"), "assets/images/cat_2.png");
}

TEST_F(GeneratedAssetsTest, MakesTheMissingFoldersAndSavesTwiceUnderTwoNames) {
    EXPECT_FALSE(fs::exists(mod()));
    EXPECT_EQ(save("cat.png"), "assets/images/cat.png");
    EXPECT_EQ(save("cat.png"), "assets/images/cat_2.png");
    EXPECT_EQ(save_generated_asset(mod(), "sounds", "boom.mp3", bytes_of("mp3")), "assets/sounds/boom.mp3");
}

TEST_F(GeneratedAssetsTest, RefusesWhatIsNotOnePlainName) {
    const std::string long_name = std::string(252, 'a') + ".png";
    const std::string_view cases[] = {"a/b.png",   "a\\b.png", "c:cat.png", ".",
                                      "..",        "",         "cat\n.png", std::string_view("cat\0.png", 8),
                                      "cat\x7f.png", long_name,   ".git",     ".GIT",
                                      "git~1"};
    for (const auto name : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        EXPECT_EQ(save(name), std::nullopt);
        EXPECT_TRUE(fs::is_directory(images())) << "the folder is made before the name is looked at";
    }
    EXPECT_EQ(names_in(images()), std::vector<std::string>{});
    EXPECT_EQ(save(std::string(200, 'a') + ".png"), "assets/images/" + std::string(200, 'a') + ".png");
}

TEST_F(GeneratedAssetsTest, NumberingStopsAfter9999) {
    plant("cat");
    for (int n = 2; n <= max_generated_name_number; ++n) test::write_text(images() / ("cat_" + std::to_string(n)), "old");
    EXPECT_EQ(save("cat"), std::nullopt);
    EXPECT_FALSE(fs::exists(images() / "cat_10000"));
    // A numbered name past 255 bytes is no candidate either.
    const std::string near_limit = std::string(253, 'b') + ".p";
    plant(near_limit);
    EXPECT_EQ(save(near_limit), std::nullopt);
}

TEST_F(GeneratedAssetsTest, AnAssetsLinkLeadingOutOfTheModIsRefused) {
    const fs::path outside = m_dir.path() / "elsewhere";
    fs::create_directories(outside / "images");
    fs::create_directories(mod());
    fs::create_directory_symlink(outside, mod() / "assets");
    EXPECT_EQ(save("cat.png"), std::nullopt);
    EXPECT_EQ(names_in(outside / "images"), std::vector<std::string>{});
}

TEST_F(GeneratedAssetsTest, ANameTakenDuringTheWriteIsKept) {
    plant("cat.png");
    int moves = 0;
    auto fault = [&](core::SaveStep step, const fs::path&) -> Result<void> {
        // Someone saves cat_2.png just before the move onto it.
        if (step == core::SaveStep::Rename && ++moves == 2) test::write_text(images() / "cat_2.png", "theirs");
        return ok();
    };
    EXPECT_EQ(save("cat.png", "new", fault), "assets/images/cat_3.png");
    EXPECT_EQ(test::read_text(images() / "cat_2.png"), "theirs");
    EXPECT_EQ(test::read_text(images() / "cat_3.png"), "new");
}

TEST_F(GeneratedAssetsTest, AFailedWriteLeavesNoStagingFile) {
    auto fault = [](core::SaveStep step, const fs::path&) -> Result<void> {
        if (step == core::SaveStep::Write) return Error("disk full");
        return ok();
    };
    EXPECT_EQ(save("cat.png", "new", fault), std::nullopt);
    EXPECT_EQ(names_in(images()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::agent_tools
