// The update's file steps: a tree removed entry by entry with every delete seen by the hook,
// links removed and never followed, a stop that ends the removal, and a step the hook fails.
#include "update/file_steps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

// Runs remove, rename, link and remove_tree on real files in a temporary directory, with a hook
// that is asked before each step. An empty error code lets the step go ahead; an error goes back
// to the caller and the disk stays as it was. Setting a hook replaces the one before.
class FileSteps : public ::testing::Test {
protected:
    test::TempDir m_dir;
    update::FileSteps m_steps;
};

TEST_F(FileSteps, ATreeGoesOneEntryAtATimeAndLinksAreNotFollowed) {
    const fs::path tree = m_dir.path() / "tree";
    test::write_text(tree / "a" / "b" / "file", "x");
    test::write_text(tree / "top", "y");
    test::write_text(m_dir.path() / "outside" / "kept", "kept");
    // The link points at a folder outside the tree. Were it followed, outside/kept would be
    // deleted and its path would show up in the list.
    fs::create_directory_symlink(m_dir.path() / "outside", tree / "a" / "link");
    std::vector<std::string> removed;
    m_steps.set_hook([&](FileStep step, const fs::path& path, const fs::path&) -> std::error_code {
        EXPECT_EQ(step, FileStep::Remove);
        removed.push_back(path.lexically_relative(m_dir.path()).string());
        return {};
    });
    EXPECT_TRUE(m_steps.remove_tree(tree));
    EXPECT_FALSE(something_at(tree));
    EXPECT_EQ(test::read_text(m_dir.path() / "outside" / "kept"), "kept");
    // Directory order is unspecified, so the list is sorted first; it proves which entries went,
    // not in what order.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"tree", "tree/a", "tree/a/b", "tree/a/b/file", "tree/a/link", "tree/top"}));
    // Nothing there is nothing to do.
    removed.clear();
    // A missing path counts as success and never reaches the hook.
    EXPECT_TRUE(m_steps.remove_tree(tree));
    EXPECT_EQ(m_steps.remove(tree), std::error_code());
    EXPECT_TRUE(removed.empty());
}

TEST_F(FileSteps, AStopEndsTheRemovalAndAFailedStepIsNotTaken) {
    const fs::path tree = m_dir.path() / "tree";
    for (int i = 0; i < 5; ++i) test::write_text(tree / std::to_string(i), "x");
    std::atomic<bool> stop{false};
    int steps = 0;
    m_steps.set_hook([&](FileStep, const fs::path&, const fs::path&) -> std::error_code {
        // Five files and their folder need six deletes. The flag goes up during the second, before
        // a third is begun, so the count stays at 2 and the tree remains.
        if (++steps == 2) stop = true;
        return {};
    });
    EXPECT_FALSE(m_steps.remove_tree(tree, &stop));
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(something_at(tree));

    m_steps.set_hook([](FileStep step, const fs::path&, const fs::path&) -> std::error_code {
        // Only renames fail, so the link and the removal below pass under the same hook.
        return step == FileStep::Rename ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    test::write_text(m_dir.path() / "from", "f");
    EXPECT_EQ(m_steps.rename(m_dir.path() / "from", m_dir.path() / "to"), std::make_error_code(std::errc::io_error));
    EXPECT_TRUE(something_at(m_dir.path() / "from"));
    EXPECT_FALSE(something_at(m_dir.path() / "to"));
    ASSERT_EQ(m_steps.link(m_dir.path() / "from", m_dir.path() / "second"), std::error_code());
    EXPECT_TRUE(same_entry(m_dir.path() / "from", m_dir.path() / "second"));
    EXPECT_FALSE(same_entry(m_dir.path() / "from", tree));
    // Without a stop flag, the same call clears what the stopped removal left.
    EXPECT_TRUE(m_steps.remove_tree(tree));
}

}  // namespace
}  // namespace quorvane::update
