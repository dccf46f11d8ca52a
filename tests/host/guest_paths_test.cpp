/*
 * Checks how file paths supplied by a guest are resolved within allowed folders, and how guest
 * text is prepared for the log. The two path tests build real folders and symbolic links in a
 * temporary directory, because the outcome depends on where a link leads as well as on how the
 * path is spelled. Both keep a refused path, which is an error, apart from a missing file, which
 * is a successful result. The text test needs no files.
 */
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
    // The path "escape/secret.png" looks harmless as text; only following this link shows that it
    // leaves the root.
    fs::create_directory_symlink(dir.path() / "outside", root / "escape");
    fs::create_directory_symlink(root / "game", root / "alias");   // a link that stays inside

    struct Case {
        std::string_view path;
        bool ok;
        bool exists;
    };
    // Spelling alone can refuse a path: "game/assets/.." would still end inside the root, yet it
    // fails, while "..x" passes because it is an ordinary name. The row with a NUL gives its
    // length, 11, since a string_view made from the bare literal would stop at "game/a".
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
        // A refused path holds an error instead of a value, so the checks below must not read the
        // result.
        if (!c.ok) continue;
        EXPECT_EQ(result->exists, c.exists);
        if (c.exists) {
            // The three existing rows all name the same file, so the "." and the alias link must
            // be gone from the returned path. The expected side is made canonical too, as the
            // temporary directory may itself be reached through a link.
            EXPECT_EQ(result->path, fs::canonical(root / "game" / "assets" / "a.png"));
        }
    }
}

// A mod's file is found under the mods folder, then under the active mod's folder, and must
// still lie inside the folder it was found in once links are followed.
TEST(FindModFile, FindsFilesInsideTheirFolderOnly) {
    test::TempDir dir;
    const fs::path root = dir.path() / "mods";
    fs::create_directories(root / "game" / "fonts");
    fs::create_directories(dir.path() / "outside");
    test::write_text(root / "shared.ttf", "x");
    test::write_text(root / "game" / "shared.ttf", "x");
    test::write_text(root / "game" / "fonts" / "own.ttf", "x");
    test::write_text(root / "other.ttf", "x");
    test::write_text(dir.path() / "outside" / "secret.ttf", "x");
    fs::create_symlink(dir.path() / "outside" / "secret.ttf", root / "game" / "leak.ttf");
    fs::create_symlink(dir.path() / "outside" / "secret.ttf", root / "leak_root.ttf");
    fs::create_directory_symlink(dir.path() / "outside", root / "game" / "out");
    fs::create_symlink(root / "other.ttf", root / "game" / "sideways.ttf");   // out of the mod, into the mods folder
    fs::create_symlink(root / "game" / "fonts" / "own.ttf", root / "game" / "alias.ttf");

    // Refused is an error, Missing is a successful result with an empty optional, and Found is one
    // that holds the path.
    enum class Want { Found, Missing, Refused };
    struct Case {
        std::string_view path;
        Want want;
        fs::path file;   // relative to the mods folder, when found
    };
    // "sideways.ttf" shows which folder counts: it is found under game, and its target other.ttf
    // is inside the mods folder but outside game, so it is refused. "alias.ttf" is also found
    // under game, but its target stays there, so it is accepted.
    const Case cases[] = {
        {"shared.ttf", Want::Found, "shared.ttf"},   // the mods folder comes first
        {"fonts/own.ttf", Want::Found, "game/fonts/own.ttf"},
        {"game/fonts/own.ttf", Want::Found, "game/fonts/own.ttf"},
        {"alias.ttf", Want::Found, "game/fonts/own.ttf"},
        {"missing.ttf", Want::Missing, {}},
        {"fonts", Want::Missing, {}},   // a folder is not a file
        {"leak.ttf", Want::Refused, {}},
        {"game/leak.ttf", Want::Refused, {}},
        {"leak_root.ttf", Want::Refused, {}},
        {"out/secret.ttf", Want::Refused, {}},
        {"sideways.ttf", Want::Refused, {}},
        {"../outside/secret.ttf", Want::Refused, {}},
        {"/etc/hostname", Want::Refused, {}},
        {"C:\\x.ttf", Want::Refused, {}},
        {std::string_view("shared\0.ttf", 11), Want::Refused, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto found = find_mod_file(ModFolders{root, "game"}, c.path);
        ASSERT_EQ(found.ok(), c.want != Want::Refused) << (found.ok() ? "" : found.error().to_string());
        if (c.want == Want::Refused) continue;
        ASSERT_EQ(found->has_value(), c.want == Want::Found);
        if (c.want == Want::Found) {
            // The first dereference opens the result and the second the optional; the checks above
            // make sure both hold a value.
            EXPECT_EQ(**found, fs::canonical(root / c.file));
        }
    }
    // With "game" as the active mod the table finds this same path in game/fonts. Without it there
    // is no match, which must be reported as missing and not as an error.
    auto without_mod = find_mod_file(ModFolders{root, ""}, "fonts/own.ttf");
    ASSERT_TRUE(without_mod.ok());
    EXPECT_FALSE(without_mod->has_value());
}

// Control characters and bytes that are not valid UTF-8 become \x and two lowercase hex digits, so
// a newline in guest text can't start a log line of its own. Valid multi-byte characters stay as
// they are.
TEST(LoggableGuestText, EscapesControlsAndCutsAtCharacterBoundaries) {
    struct Case {
        std::string_view text;
        // An upper limit, not an exact length: with 3, "abé" gives the two bytes of "ab", because
        // é takes bytes three and four; with 4 it fits whole.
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
