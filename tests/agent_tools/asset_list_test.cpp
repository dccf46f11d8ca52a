/*
 * Checks the list_assets tool by running it through execute_tool, and the size text it prints
 * beside each path. The fixture points the agent at the mod pong in a temporary folder; tests fill
 * its assets folder with files of chosen sizes and compare the whole answer, so order, wording and
 * rounding are all pinned.
 */
#include "agent_tools/asset_list.h"

#include <string>

#include "agent/scripted_turn.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

constexpr std::string_view nothing = "No assets found. Use /import to add some.";

class AssetListTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "pong"};
        fs::create_directories(target());
    }
    fs::path target() const { return fs::path(m_state->mods_dir) / "pong"; }
    std::string run(const json& args) { return execute_tool(*m_state, "list_assets", args, m_state->mods_dir, m_settings).text; }
    // A file of `size` bytes (sparse, so big ones cost nothing).
    void put(std::string_view relative, uint64_t size) {
        const fs::path file = target() / relative;
        fs::create_directories(file.parent_path());
        test::write_text(file, "");
        fs::resize_file(file, size);
    }

    test::TempDir m_dir;
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
};

TEST_F(AssetListTest, ListsEachCategoryInNameOrderWithItsSize) {
    EXPECT_EQ(run(json::object()), nothing);
    put("assets/images/b.png", 2048);
    put("assets/images/A.png", 700);
    put("assets/sounds/hit.wav", 1'500'000);
    put("assets/images/notes.txt", 12);
    put("assets/images/.hidden.png", 5);
    put("assets/images/sub/deep.png", 5);
    put("assets/fonts/title.ttf", 13'400);
    put("assets/models/ship.glb", 2'340'000);
    fs::create_directories(m_dir.path() / "outside");
    test::write_text(m_dir.path() / "outside" / "secret.png", "x");
    // link.png leads to a real file, so its absence from the listing comes from its being a link,
    // not from a missing target.
    fs::create_symlink(m_dir.path() / "outside" / "secret.png", target() / "assets" / "images" / "link.png");
    fs::create_directory_symlink(m_dir.path() / "outside", target() / "assets" / "linked");

    // Folders come in the order images, fonts, sounds, with names sorted inside each. The text
    // file is listed beside the pictures; the hidden file and the subfolder are left out, and the
    // model appears only when its category is asked for.
    const std::string all =
        "assets/images/A.png 700B\nassets/images/b.png 2KB\nassets/images/notes.txt 12B\nassets/fonts/title.ttf "
        "13KB\nassets/sounds/hit.wav 1.5MB";
    struct Case {
        json args;
        std::string listing;
    };
    // A category that is not a string counts as none given, so 3 lists everything. Names must
    // match exactly: Fonts or a dotted path gives the empty answer, not an error.
    const Case cases[] = {
        {json::object(), all},
        {{{"category", "all"}}, all},
        {{{"category", 3}}, all},
        {{{"category", "fonts"}}, "assets/fonts/title.ttf 13KB"},
        {{{"category", "models"}}, "assets/models/ship.glb 2.3MB"},
        {{{"category", "linked"}}, std::string(nothing)},
        {{{"category", "images/sub"}}, std::string(nothing)},
        {{{"category", "..\\pong"}}, std::string(nothing)},
        {{{"category", ".."}}, std::string(nothing)},
        {{{"category", "."}}, std::string(nothing)},
        {{{"category", "Fonts"}}, std::string(nothing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(run(c.args), c.listing);
    }
}

TEST_F(AssetListTest, ALinkedAssetsFolderListsNothing) {
    fs::create_directories(m_dir.path() / "elsewhere" / "images");
    test::write_text(m_dir.path() / "elsewhere" / "images" / "a.png", "x");
    fs::create_directory_symlink(m_dir.path() / "elsewhere", target() / "assets");
    EXPECT_EQ(run(json::object()), nothing);
}

TEST(AssetSizeText, UsesPowersOfAThousand) {
    struct Case {
        uint64_t bytes;
        std::string_view text;
    };
    // The unit is picked before rounding, so 999'999 stays in KB and reads 1000KB. KB has no
    // decimals, and 2500 goes down to 2KB; MB has one decimal and no larger unit follows it.
    const Case cases[] = {{0, "0B"},          {512, "512B"},         {999, "999B"},        {1000, "1KB"},
                          {2500, "2KB"},      {13'400, "13KB"},      {999'999, "1000KB"},  {1'000'000, "1.0MB"},
                          {2'340'000, "2.3MB"}, {1'500'000, "1.5MB"}, {5'000'000'000, "5000.0MB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(asset_size_text(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace quorvane::agent_tools
