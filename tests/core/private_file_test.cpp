/*
 * Covers two ways of leaving a file that only its owner can read and write. One writes straight to
 * the named file, creating or tightening the folder and refusing links; the other fills a staging
 * file and puts it in place of whatever had the name, leaving the folder as it finds it. Modes and
 * contents are checked after each call, including on files that must stay untouched.
 */
#include "core/private_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

const std::vector<uint8_t> text = {'w', 'g', 's', 'l'};

TEST(WritePrivateFile, MakesAPrivateFolderAndFile) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "shaders";
    ASSERT_OK(write_private_file(folder, "last_shader.wgsl", text));
    EXPECT_EQ(test::mode_of(folder), 0700u);
    EXPECT_EQ(test::mode_of(folder / "last_shader.wgsl"), 0600u);
    EXPECT_EQ(test::read_text(folder / "last_shader.wgsl"), "wgsl");

    // An existing file is truncated and made private again; a loose folder is tightened.
    fs::permissions(folder / "last_shader.wgsl", fs::perms(0644));
    fs::permissions(folder, fs::perms(0755));
    // One byte over four: without truncation the file would read "xgsl".
    ASSERT_OK(write_private_file(folder, "last_shader.wgsl", std::vector<uint8_t>{'x'}));
    EXPECT_EQ(test::mode_of(folder / "last_shader.wgsl"), 0600u);
    EXPECT_EQ(test::mode_of(folder), 0700u);
    EXPECT_EQ(test::read_text(folder / "last_shader.wgsl"), "x");
}

TEST(WritePrivateFile, RefusesPlantedLinksAndOddNames) {
    test::TempDir dir;
    test::write_text(dir.path() / "victim.txt", "keep");
    const fs::path folder = dir.path() / "shaders";
    fs::create_directory(folder);
    fs::create_symlink(dir.path() / "victim.txt", folder / "last_shader.wgsl");
    // Following the link would overwrite the victim, so the write must fail and the victim's text
    // is checked as well.
    EXPECT_FALSE(write_private_file(folder, "last_shader.wgsl", text).ok());
    EXPECT_EQ(test::read_text(dir.path() / "victim.txt"), "keep");

    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
    // The folder may not be a link either, even when it leads to a real directory; nothing may
    // appear on the far side.
    EXPECT_FALSE(write_private_file(dir.path() / "linked", "a.wgsl", text).ok());
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "a.wgsl"));

    // No reader ever opens this FIFO, so a blocking open for writing would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((folder / "fifo.wgsl").c_str(), 0600), 0);
    EXPECT_FALSE(write_private_file(folder, "fifo.wgsl", text).ok());

    // The folder is a real directory here, so the name decides: ".." would climb out of it and
    // "a/b" would reach below it.
    for (std::string_view name : {"", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(write_private_file(folder, name, text).ok());
    }
}

TEST(SavePrivateAtomic, EndsWithAPrivateFileWhateverWasThere) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "sessions";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    test::write_text(folder / "1.json", "old");
    fs::permissions(folder / "1.json", fs::perms(0644));

    // The staging file is private before a byte is written into it.
    std::optional<mode_t> staging_mode;
    ASSERT_OK(save_private_atomic(folder, "1.json", text, [&](SaveStep step, const fs::path& staging) -> Result<void> {
        // Only the first Write step is recorded, before any content could have gone in. Returning
        // ok lets the save carry on.
        if (step == SaveStep::Write && !staging_mode) staging_mode = test::mode_of(staging);
        return ok();
    }));
    // This also fails if the hook never saw a Write step, since an empty optional equals no mode.
    EXPECT_EQ(staging_mode, 0600u);
    EXPECT_EQ(test::read_text(folder / "1.json"), "wgsl");
    EXPECT_EQ(test::mode_of(folder / "1.json"), 0600u);
    // The folder is taken as it is.
    EXPECT_EQ(test::mode_of(folder), 0755u);

    test::write_text(dir.path() / "victim.txt", "keep");
    fs::create_symlink(dir.path() / "victim.txt", folder / "2.json");
    // The link itself gives way to the new file, so unlike the direct write this succeeds and the
    // victim still keeps its text.
    ASSERT_OK(save_private_atomic(folder, "2.json", text));
    EXPECT_EQ(test::read_text(dir.path() / "victim.txt"), "keep");
    EXPECT_EQ(test::mode_of(folder / "2.json"), 0600u);

    // A missing folder is an error here and is not created on the way.
    EXPECT_FALSE(save_private_atomic(dir.path() / "missing", "1.json", text).ok());
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace quorvane::core
