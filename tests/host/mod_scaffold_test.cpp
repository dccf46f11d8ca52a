/*
 * Checks which mod names are accepted and how a mod's folder is filled with env.ts and
 * tsconfig.json. The tests work in a real temporary folder and look at the disk afterwards, since
 * a refusal must leave nothing behind as well as return an error. Symbolic links stand in several
 * places to show that writes do not follow them.
 */
#include "host/mod_scaffold.h"

#include <filesystem>
#include <string>

#include "host/env_ts.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

TEST(ModName, OnlyAsciiLettersDigitsUnderscoreAndHyphen) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    // A dot is refused as a character, which also rules out ".." as a name. The accented letter
    // fails because its UTF-8 bytes lie outside ASCII.
    const Case cases[] = {{"pong", true}, {"Pong_2-x", true}, {"", false}, {"my mod", false},
                          {"a.b", false}, {"a/b", false}, {"caf\xC3\xA9", false}, {"..", false},
                          {"tab\t", false}, {"-", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_mod_name(c.name), c.valid);
        // The empty name keeps the character rule; only a mod needs a name at all.
        EXPECT_EQ(has_invalid_name_char(c.name), !c.valid && !c.name.empty());
    }
}

TEST(CreateMod, RefusesWhatIsNoMod) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    fs::create_directories(mods);
    test::write_text(mods / "file", "a file");
    fs::create_directory_symlink(dir.path(), mods / "linked");
    struct Case {
        std::string name;
        std::string message;  // empty: any message
    };
    const Case cases[] = {
        {"my mod", "mod name must be [a-zA-Z0-9_-]+"},
        {"../up", "mod name must be [a-zA-Z0-9_-]+"},
        {"storage", "'storage' holds the games' saved data and cannot be a mod"},
        {"linked", "'linked' in the mods folder is a link, not a folder"},
        {"file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = create_mod(mods, c.name);
        ASSERT_FALSE(made.ok());
        if (!c.message.empty()) {
            EXPECT_EQ(made.error().message(), c.message);
        }
    }
    EXPECT_FALSE(fs::exists(mods / "storage"));
    // The "linked" entry leads to this folder, so an env.ts here would mean a write went through
    // it.
    EXPECT_FALSE(fs::exists(dir.path() / "env.ts"));
    EXPECT_EQ(test::read_text(mods / "file"), "a file");
}

TEST(CreateMod, WritesEnvTsAlwaysAndTsconfigOnce) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    // The mods folder does not exist yet, so create_mod has to make it along with the mod's own
    // folder.
    auto made = TRY_OR_FAIL(create_mod(mods, "pong"));
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(test::read_text(mods / "pong" / "env.ts"), mods_env_ts());
    EXPECT_EQ(test::read_text(mods / "pong" / "tsconfig.json"), tsconfig_json());

    // Both files are changed before the second run to tell them apart: env.ts must be regenerated,
    // tsconfig.json must keep its new text.
    test::write_text(mods / "pong" / "env.ts", "stale");
    test::write_text(mods / "pong" / "tsconfig.json", "{}");
    // A dangling link stands where tsconfig.json would go in the second mod: it is left alone.
    fs::create_directories(mods / "other");
    // An exists() check follows links and reports a dangling one as absent. Writing to it would
    // then create the target, so the test looks for "nowhere" below.
    fs::create_symlink(dir.path() / "nowhere", mods / "other" / "tsconfig.json");
    TRY_OR_FAIL(create_mod(mods, "pong"));
    TRY_OR_FAIL(create_mod(mods, "other"));
    EXPECT_EQ(test::read_text(mods / "pong" / "env.ts"), mods_env_ts());
    EXPECT_EQ(test::read_text(mods / "pong" / "tsconfig.json"), "{}");
    EXPECT_TRUE(fs::is_symlink(mods / "other" / "tsconfig.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    // The files go into an existing folder alone, never through a link in its place.
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", mods / "via");
    // One entry comes back for the link, where the successful create_mod above gave none.
    EXPECT_EQ(write_mod_files(mods / "via").size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace quorvane::host
