/*
 * Checks how git's own names are recognised at three levels: a single name, the components of a
 * path, and the entries of a folder that make it a repository. The checks work on strings and a
 * lookup callback, so nothing is created on disk.
 */
#include "toolchain/git_names.h"

#include <set>
#include <string>

#include "support/test_support.h"

namespace quorvane::toolchain {
namespace {

TEST(GitReservedName, TakesEveryFormGitRefusesInATree) {
    struct Case {
        std::string_view name;
        bool reserved;
    };
    // Case, trailing dots and spaces, a ':' suffix and invisible code points (U+200C, U+200D,
    // U+FEFF) don't hide the name. The match is still on the whole name: "git~1" is reserved,
    // "git~10" is not, and an accented letter makes a different name.
    const Case cases[] = {
        {".git", true},        {".GIT", true},          {".Git", true},          {".git.", true},
        {".git ", true},       {".git. .", true},       {"git~1", true},         {"GIT~1", true},
        {"git~1 .", true},     {".git:stream", true},   {".g\u200Cit", true},    {"\uFEFF.git", true},
        {".git\u200D", true},  {".gitignore", false},   {".github", false},      {".gitmodules", false},
        {"git", false},        {"git~10", false},       {"x.git", false},        {".git-x", false},
        {"", false},           {".g\u00EDt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(is_git_reserved_name(c.name), c.reserved);
    }
}

TEST(NamesGitFolder, LooksAtEveryComponent) {
    EXPECT_TRUE(names_git_folder(".git/config"));
    EXPECT_TRUE(names_git_folder("sub/.git"));
    EXPECT_TRUE(names_git_folder("a/b/.GIT/hooks/pre-commit"));
    EXPECT_TRUE(names_git_folder("./.git/x"));
    EXPECT_FALSE(names_git_folder("a/.github/ci.yml"));
    EXPECT_FALSE(names_git_folder("a.git/b"));
    EXPECT_FALSE(names_git_folder(""));
}

TEST(RepositoryLayout, NeedsHeadBesideObjectsAndRefsOrCommondir) {
    struct Case {
        std::set<std::string> names;
        bool layout;
    };
    const Case cases[] = {
        {{"HEAD", "objects", "refs"}, true},
        {{"HEAD", "commondir"}, true},
        {{"HEAD", "objects"}, false},
        {{"objects", "refs", "config"}, false},
        {{"HEAD", "config"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.names));
        // The layout check asks for names one at a time through the callback, so a set can stand
        // in for a folder.
        EXPECT_EQ(is_repository_layout([&](std::string_view name) { return c.names.count(std::string(name)) > 0; }),
                  c.layout);
    }
}

}  // namespace
}  // namespace quorvane::toolchain
