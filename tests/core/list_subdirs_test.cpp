#include "core/list_subdirs.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {
namespace fs = std::filesystem;

TEST(ListSubdirsSorted, OnlyRealVisibleFolders) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "b");
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / ".git");
    test::write_text(dir.path() / "file", "x");
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    EXPECT_EQ(list_subdirs_sorted(dir.path()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(list_subdirs_sorted(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace quorvane::core
