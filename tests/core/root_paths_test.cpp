/*
 * Checks the path rules that keep file access inside one folder, from spotting ".." in text to
 * resolving symlinks and comparing the result with the root. The filesystem tests build real
 * folders and links in a temporary directory, then compare resolved paths with expected ones.
 * Resolution has to work for files that do not exist yet, so many cases end in a missing tail.
 */
#include "core/root_paths.h"

#include <unistd.h>

#include "support/test_support.h"

namespace quorvane::core {
namespace {
namespace fs = std::filesystem;

TEST(HasParentComponent, FindsDotDotBetweenEitherSlash) {
    struct Case { std::string_view path; bool parent; };
    // A backslash separates components just as a slash does, and only a component that is exactly
    // two dots counts: "a..b/c" and "..." pass.
    const Case cases[] = {
        {"..", true},          {"../a", true},        {"a/..", true},         {"a/../b", true},
        {"a\\..\\b", true},    {"..\\a", true},       {"/..", true},          {"a//../", true},
        {"", false},           {".", false},          {"a/./b", false},       {"...", false},
        {"a..b/c", false},     {"..a", false},        {"a/..b", false},       {"a/b..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(has_parent_component(c.path), c.parent);
    }
}

TEST(CanonicalizeLenient, ResolvesWhatExistsAndKeepsTheMissingTail) {
    test::TempDir dir;
    // The temporary directory may itself be reached through a symlink, so expected paths are built
    // from its canonical form.
    const fs::path real = fs::canonical(dir.path());
    fs::create_directories(real / "a" / "b");
    fs::create_directory_symlink(real / "a", real / "link");
    test::write_text(real / "file", "x");
    struct Case {
        fs::path path;
        fs::path want;
    };
    const Case cases[] = {
        {real / "a" / "b", real / "a" / "b"},
        {real / "link" / "b", real / "a" / "b"},
        {real / "a" / "." / "b" / ".." / "b", real / "a" / "b"},
        {real / "link" / "new" / "deeper.txt", real / "a" / "new" / "deeper.txt"},
        {real / "missing" / "x", real / "missing" / "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(TRY_OR_FAIL(canonicalize_lenient(c.path)), c.want);
    }
    // A file where a folder should be is not "missing": the walk up stops at it.
    auto through_file = canonicalize_lenient(real / "file" / "x");
    ASSERT_FALSE(through_file.ok());
    EXPECT_NE(through_file.error().message().find("Not a directory"), std::string::npos)
        << through_file.error().to_string();
}

TEST(CanonicalizeLenient, TakesARelativePathFromTheWorkingDirectory) {
    test::TempDir dir;
    const fs::path real = fs::canonical(dir.path());
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the result is
    // examined; a failure there cannot leave later tests in a temporary folder.
    fs::current_path(real);
    auto resolved = canonicalize_lenient("sub/missing.txt");
    fs::current_path(before);
    EXPECT_EQ(TRY_OR_FAIL(std::move(resolved)), real / "sub" / "missing.txt");
}

TEST(ResolveWithinRoot, RefusesEveryWayOut) {
    test::TempDir dir;
    const fs::path real = fs::canonical(dir.path());
    const fs::path root = real / "mods";
    fs::create_directories(root / "game");
    fs::create_directories(real / "mods2");
    fs::create_directories(real / "outside");
    fs::create_directory_symlink(real / "outside", root / "escape");
    fs::create_directory_symlink(real / "mods2", root / "sibling");
    fs::create_directory_symlink(root / "game", root / "alias");
    struct Case {
        std::string_view relative;
        std::optional<fs::path> want;   // none: refused as an escape
    };
    // Links may point elsewhere inside the root, as alias does, but not out of it.
    // "missing/../../outside" shows that a component that does not exist cannot hide the climb
    // above the root, and an absolute path is refused as well.
    const Case cases[] = {
        {"game/main.ts", root / "game" / "main.ts"},
        {"alias/new/file", root / "game" / "new" / "file"},
        {"", root},
        {"escape/secret", std::nullopt},
        {"sibling/x", std::nullopt},   // mods2 begins with the text "mods", not with the folder
        {"../outside", std::nullopt},
        {"missing/../../outside", std::nullopt},
        {"/etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.relative));
        auto resolved = resolve_within_root(root, c.relative);
        if (c.want) {
            EXPECT_EQ(TRY_OR_FAIL(std::move(resolved)), *c.want);
            continue;
        }
        // The path is streamed only when the assertion fails, which is when resolved does hold a
        // value.
        ASSERT_FALSE(resolved.ok()) << resolved->string();
        EXPECT_EQ(resolved.error().kind(), ErrorKind::PermissionDenied);
        EXPECT_EQ(resolved.error().to_string(), fmt::format("path escapes mods directory: {}", c.relative));
    }
}

// The root lies within itself, with or without a trailing slash, but its parent does not.
TEST(LiesWithin, ComparesWholeComponents) {
    EXPECT_TRUE(lies_within("/a/mods/x", "/a/mods"));
    EXPECT_TRUE(lies_within("/a/mods", "/a/mods/"));
    EXPECT_FALSE(lies_within("/a/mods2/x", "/a/mods"));
    EXPECT_FALSE(lies_within("/a", "/a/mods"));
}

}  // namespace
}  // namespace quorvane::core
