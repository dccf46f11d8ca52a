#include "core/list_subdirs.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {
namespace fs = std::filesystem;

// The mods folder with every kind of entry the listing must leave out beside two mods.
class ListSubdirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir.path() / "b");
        fs::create_directories(m_dir.path() / "a");
        fs::create_directories(m_dir.path() / ".hidden");
        test::write_text(m_dir.path() / ".active", "a");
        test::write_text(m_dir.path() / "file", "x");
        fs::create_directory_symlink(m_dir.path() / "b", m_dir.path() / "link");
        fs::create_directories(m_dir.path() / "bad\xff");
    }
    test::TempDir m_dir;
};

TEST_F(ListSubdirsTest, YieldsRealVisibleUtf8FoldersInListingOrder) {
    std::vector<std::string> listing_order;
    for (const auto& entry : fs::directory_iterator(m_dir.path())) {
        std::string name = entry.path().filename().string();
        if (name == "a" || name == "b") listing_order.push_back(name);
    }
    auto names = TRY_OR_FAIL(list_subdirs(m_dir.path()));
    EXPECT_EQ(names, listing_order);
    EXPECT_EQ(list_subdirs_sorted(m_dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ListSubdirsTest, AMissingFolderIsAnErrorAndSortsToNothing) {
    auto missing = list_subdirs(m_dir.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(list_subdirs_sorted(m_dir.path() / "missing").empty());
    EXPECT_TRUE(TRY_OR_FAIL(list_subdirs(m_dir.path() / "a")).empty());
}

}  // namespace
}  // namespace quorvane::core
