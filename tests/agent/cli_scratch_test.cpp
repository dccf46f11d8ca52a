#include "agent/cli_scratch.h"

#include <gtest/gtest.h>

#include "agent/fake_cli.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

class CliScratchTest : public ::testing::Test {
protected:
    void SetUp() override { m_fake.set_env("TMPDIR", m_fake.tmp().string()); }
    test::FakeCli m_fake;
};

TEST_F(CliScratchTest, OneFolderPerSessionPrivateAndOurs) {
    CliScratch scratch;
    const fs::path first = TRY_OR_FAIL(scratch.ensure_folder("1700000000"));
    EXPECT_EQ(first.parent_path(), m_fake.tmp());
    EXPECT_TRUE(first.filename().string().starts_with("quorvane-codex-1700000000-")) << first;
    EXPECT_EQ(test::mode_of(first), 0700u);
    EXPECT_EQ(TRY_OR_FAIL(scratch.ensure_folder("1700000000")), first) << "the session keeps its folder";

    const fs::path second = TRY_OR_FAIL(scratch.ensure_folder("1700000001"));
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(first)) << "another session's folder is removed";

    // A folder loosened behind our back is not used again.
    fs::permissions(second, fs::perms::all);
    const fs::path third = TRY_OR_FAIL(scratch.ensure_folder("1700000001"));
    EXPECT_NE(third, second);
    EXPECT_EQ(test::mode_of(third), 0700u);
}

// What a program leaves in its folder goes with it; a link inside is removed as a link, so what it
// points at outside stays.
TEST_F(CliScratchTest, RemovalTakesEverythingInsideWithoutFollowingLinks) {
    const fs::path outside = m_fake.tmp() / "outside";
    fs::create_directories(outside / "keep");
    test::write_text(outside / "keep" / "precious.txt", "mine");

    fs::path folder;
    {
        CliScratch scratch;
        folder = TRY_OR_FAIL(scratch.ensure_folder("42"));
        fs::create_directories(folder / "a" / "b" / "c");
        test::write_text(folder / "a" / "b" / "c" / "notes.md", "x");
        test::write_text(folder / "top.txt", "y");
        fs::create_directory_symlink(outside / "keep", folder / "a" / "link-to-outside");
        fs::create_symlink(outside / "keep" / "precious.txt", folder / "file-link");
        fs::permissions(folder / "a" / "b", fs::perms::owner_all);
        scratch.remove();
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        EXPECT_EQ(scratch.folder(), std::nullopt);
        scratch.remove();  // nothing left: nothing to do

        folder = TRY_OR_FAIL(scratch.ensure_folder("43"));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "dropping the scratch removes its folder";
    EXPECT_EQ(test::read_text(outside / "keep" / "precious.txt"), "mine");
}

TEST_F(CliScratchTest, AMissingTemporaryFolderIsAnError) {
    m_fake.set_env("TMPDIR", (m_fake.tmp() / "gone").string());
    CliScratch scratch;
    auto folder = scratch.ensure_folder("1");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(scratch.folder(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::agent
