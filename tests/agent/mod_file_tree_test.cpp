#include "agent/mod_file_tree.h"

#include <sys/stat.h>

#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(ModFileTree, SortsByBytesAndIndentsEachFolder) {
    test::TempDir dir;
    const fs::path root = dir.path();
    test::write_text(root / "A" / "x", "");
    test::write_text(root / "a", "");
    test::write_text(root / "b.ts", "");
    EXPECT_EQ(mod_file_tree(root, "  ", 0), (Lines{"  A/", "    x", "  a", "  b.ts"}));
}

TEST(ModFileTree, LeavesOutDotNamesBuildAndNodeModules) {
    test::TempDir dir;
    const fs::path root = dir.path();
    for (const char* skipped : {".git/HEAD", ".env", "build/x.wasm", "node_modules/m/index.js"})
        test::write_text(root / skipped, "");
    EXPECT_TRUE(mod_file_tree(root, "  ", 0).empty());
    for (const char* kept : {"Build/y", "node_modules2", "src/.hidden", "src/build/z"}) test::write_text(root / kept, "");
    EXPECT_EQ(mod_file_tree(root, "", 0), (Lines{"Build/", "  y", "node_modules2", "src/"}));
}

TEST(ModFileTree, OpensThreeLevels) {
    test::TempDir dir;
    test::write_text(dir.path() / "one" / "two" / "three" / "four" / "deep.ts", "");
    test::write_text(dir.path() / "one" / "two" / "three" / "leaf.ts", "");
    EXPECT_EQ(mod_file_tree(dir.path(), "  ", 0), (Lines{"  one/", "    two/", "      three/"}));
    EXPECT_EQ(mod_file_tree(dir.path(), "", 2), (Lines{"one/"}));
    EXPECT_TRUE(mod_file_tree(dir.path(), "", 3).empty());
}

TEST(ModFileTree, FollowsLinksOnlyInsideTheFolder) {
    test::TempDir dir;
    const fs::path root = dir.path() / "pong";
    test::write_text(root / "src" / "game.ts", "");
    test::write_text(dir.path() / "secret" / "key.txt", "");
    fs::create_directory_symlink(dir.path() / "secret", root / "out");
    fs::create_directory_symlink(root / "src", root / "same");
    fs::create_symlink(dir.path() / "secret" / "key.txt", root / "file_out");
    fs::create_symlink(root / "missing", root / "dangling");
    EXPECT_EQ(mod_file_tree(root, "", 0),
              (Lines{"dangling", "file_out", "out", "same/", "  game.ts", "src/", "  game.ts"}));
}

TEST(ModFileTree, AFolderThatCannotBeReadGivesNoLines) {
    test::TempDir dir;
    EXPECT_TRUE(mod_file_tree(dir.path() / "missing", "  ", 0).empty());
    test::write_text(dir.path() / "file", "");
    EXPECT_TRUE(mod_file_tree(dir.path() / "file", "  ", 0).empty());
}

}  // namespace
}  // namespace quorvane::agent
