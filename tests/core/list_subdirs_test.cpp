#include "core/list_subdirs.h"

#include <algorithm>
#include <cerrno>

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

// A folder reader that fails as a failing system read does (nothing, with errno set) at the
// reads `failing_reads` names, one-based, and otherwise reads the folder.
int g_reads = 0;
std::vector<int> g_failing_reads;
dirent* flaky_read(DIR* dir) {
    ++g_reads;
    if (std::find(g_failing_reads.begin(), g_failing_reads.end(), g_reads) != g_failing_reads.end()) {
        errno = EIO;
        return nullptr;
    }
    return ::readdir(dir);
}
dirent* always_failing_read(DIR*) {
    ++g_reads;
    errno = EIO;
    return nullptr;
}

TEST_F(ListSubdirsTest, AReadThatFailsSkipsOnlyWhatItCouldNotRead) {
    const std::vector<std::string> all = TRY_OR_FAIL(list_entry_names(m_dir.path()));
    EXPECT_EQ(all.size(), 7u);  // b, a, .hidden, .active, file, link, bad\xff; no "." or ".."
    // Failures at the start, between entries and two in a row: every entry still comes.
    g_reads = 0;
    g_failing_reads = {1, 3, 4, 12};
    EXPECT_EQ(TRY_OR_FAIL(list_entry_names(m_dir.path(), flaky_read)), all);
    g_reads = 0;
    std::vector<std::string> folders = TRY_OR_FAIL(list_subdirs(m_dir.path(), flaky_read));
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"a", "b"}));
    // A folder that never reads ends the listing after a bounded run of failures.
    g_reads = 0;
    EXPECT_TRUE(TRY_OR_FAIL(list_entry_names(m_dir.path(), always_failing_read)).empty());
    EXPECT_EQ(g_reads, max_failed_folder_reads_in_a_row);
}

}  // namespace
}  // namespace quorvane::core
