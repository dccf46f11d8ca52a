/*
 * Runs a glob matcher, a recursive file collector and a path sort against fixed expectations. The
 * matcher works on strings alone, while the collector walks real trees that each test builds in
 * its own TempDir. collect_files appends to the caller's vector, and the test that expects several
 * files puts them through sort_paths before it compares them.
 */
#include "toolchain/file_walk.h"

#include "support/test_support.h"

namespace quorvane::toolchain {
namespace {
namespace fs = std::filesystem;

TEST(GlobMatch, FollowsTheStarRules) {
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool match;
    };
    const Case cases[] = {
        {"*.ts", "main.ts", true},
        {"*.ts", "src/main.ts", false},
        {"**/*.ts", "main.ts", true},
        {"**/*.ts", "src/main.ts", true},
        {"**/*.ts", "src/a/b/main.ts", true},
        {"src/**", "src/a", true},
        {"src/**", "src/a/b.ts", true},
        {"src/**", "src/", true},
        {"src/**", "src", false},
        {"**/b.ts", "ab.ts", true},   // the dropped '/' lets the double star end inside a name
        {"?", "/", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"", "", true},
        {"", "a", false},
        {"**", "", true},
        {"**", "any/thing/at/all", true},
        {"src/*/x", "src/a/x", true},
        {"src/*/x", "src/a/b/x", false},
        {"*", "", true},
        {"Main.ts", "main.ts", false},
        {"?\xc3\xa9", "\xc3\xa9\xc3\xa9", false},   // one '?' is one byte of a character
        {"??\xc3\xa9", "\xc3\xa9\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.text));
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

// Patterns come from a language model: a backtracking matcher takes exponential time here.
TEST(GlobMatch, ManyStarsFailPromptly) {
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    const std::string text = std::string(300, 'a') + "b";
    EXPECT_FALSE(glob_match(pattern, text));
    // Without the final 'b' the same pattern matches: its 30 literals take 30 of the 300 letters
    // and the stars share the other 270.
    EXPECT_TRUE(glob_match(pattern, std::string(300, 'a')));
    std::string doubles;
    for (int i = 0; i < 30; ++i) doubles += "**a";
    EXPECT_FALSE(glob_match(doubles, text));
}

TEST(CollectFiles, LeavesOutDotNamesAndLinksAtEveryDepth) {
    test::TempDir dir;
    const fs::path root = dir.path() / "mod";
    test::write_text(root / "main.ts", "x");
    test::write_text(root / "src" / "a.ts", "x");
    test::write_text(root / "src" / "deep" / "b.ts", "x");
    test::write_text(root / "src" / ".env", "x");
    test::write_text(root / ".git" / "HEAD", "x");
    test::write_text(root / ".asc-cache", "x");
    test::write_text(root / "src" / ".hidden" / "c.ts", "x");
    // A name that is not valid UTF-8 is left out too.
    test::write_text(root / "bad\xff.ts", "x");
    test::write_text(dir.path() / "outside" / "secret.ts", "x");
    // One link points inside the tree and one out of it. Neither is followed or listed, so main.ts
    // appears once.
    fs::create_symlink(root / "main.ts", root / "alias.ts");
    fs::create_directory_symlink(dir.path() / "outside", root / "out");
    std::vector<fs::path> files;
    collect_files(root, files);
    sort_paths(files);
    EXPECT_EQ(files, (std::vector<fs::path>{root / "main.ts", root / "src" / "a.ts", root / "src" / "deep" / "b.ts"}));
}

TEST(CollectFiles, AppendsNothingForAMissingFolderOrAFile) {
    test::TempDir dir;
    test::write_text(dir.path() / "file.ts", "x");
    std::vector<fs::path> files;
    collect_files(dir.path() / "missing", files);
    collect_files(dir.path() / "file.ts", files);
    EXPECT_TRUE(files.empty());
}

TEST(CollectFiles, WalksADeepTree) {
    test::TempDir dir;
    fs::path deep = dir.path();
    for (int i = 0; i < 600; ++i) deep /= "d";
    fs::create_directories(deep);
    test::write_text(deep / "leaf.ts", "x");
    std::vector<fs::path> files;
    collect_files(dir.path(), files);
    EXPECT_EQ(files, std::vector<fs::path>{deep / "leaf.ts"});
}

TEST(SortPaths, OrdersByBytesWithPrefixesFirst) {
    // '-' is 0x2d, '/' is 0x2f and '0' is 0x30, which gives "a-b", "a/b", "a0". Comparing fs::path
    // values goes component by component and would put "a/b" before "a-b".
    std::vector<fs::path> paths{"a/b", "a", "B", "a-b", "a0"};
    sort_paths(paths);
    EXPECT_EQ(paths, (std::vector<fs::path>{"B", "a", "a-b", "a/b", "a0"}));
}

}  // namespace
}  // namespace quorvane::toolchain
