#include "host/guest_paths.h"

#include "support/test_support.h"

namespace quorvane::host {
namespace {
namespace fs = std::filesystem;

TEST(ConfineGuestPath, AcceptsOnlyRelativePathsInsideTheRoot) {
    test::TempDir dir;
    fs::path root = dir.path() / "mods";
    fs::create_directories(root / "game" / "assets");
    test::write_text(root / "game" / "assets" / "a.png", "x");
    fs::create_directories(dir.path() / "outside");
    test::write_text(dir.path() / "outside" / "secret.png", "x");
    fs::create_directory_symlink(dir.path() / "outside", root / "escape");
    fs::create_directory_symlink(root / "game", root / "alias");   // a link that stays inside

    struct Case {
        std::string_view path;
        bool ok;
        bool exists;
    };
    const Case cases[] = {
        {"game/assets/a.png", true, true},
        {"game/./assets/a.png", true, true},
        {"alias/assets/a.png", true, true},
        {"game/assets/missing.png", true, false},
        {"game/..x/a.png", true, false},   // a name that merely starts with dots
        {"", false, false},
        {"../outside/secret.png", false, false},
        {"game/../../outside/secret.png", false, false},
        {"game/assets/..", false, false},
        {"game\\..\\..\\outside", false, false},
        {"/etc/passwd", false, false},
        {"\\\\server\\share", false, false},
        {"C:\\x.png", false, false},
        {"c:x.png", false, false},
        {"escape/secret.png", false, false},
        {std::string_view("game/a\0.png", 11), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto result = confine_guest_path(root, c.path);
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error().to_string());
        if (!c.ok) continue;
        EXPECT_EQ(result->exists, c.exists);
        if (c.exists) {
            EXPECT_EQ(result->path, fs::canonical(root / "game" / "assets" / "a.png"));
        }
    }
}

TEST(LoggableGuestText, EscapesControlsAndCutsAtCharacterBoundaries) {
    struct Case {
        std::string_view text;
        size_t max_bytes;
        std::string_view logged;
    };
    const Case cases[] = {
        {"plain.png", 200, "plain.png"},
        {"two\nlines", 200, "two\\x0alines"},
        {"fake]\r[ERROR", 200, "fake]\\x0d[ERROR"},
        {"\xff\xfe", 200, "\\xff\\xfe"},
        {"abcdef", 3, "abc"},
        {"ab\xc3\xa9", 3, "ab"},   // é would straddle the cut
        {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(loggable_guest_text(c.text, c.max_bytes), c.logged);
    }
}

}  // namespace
}  // namespace quorvane::host
