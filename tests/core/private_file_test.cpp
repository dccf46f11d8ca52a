#include "core/private_file.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

const std::vector<uint8_t> text = {'w', 'g', 's', 'l'};

TEST(WritePrivateFile, MakesAPrivateFolderAndFile) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "shaders";
    ASSERT_OK(write_private_file(folder, "last_shader.wgsl", text));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "last_shader.wgsl"), 0600u);
    EXPECT_EQ(test::read_text(folder / "last_shader.wgsl"), "wgsl");

    // An existing file is truncated and made private again; a loose folder is tightened.
    fs::permissions(folder / "last_shader.wgsl", fs::perms(0644));
    fs::permissions(folder, fs::perms(0755));
    ASSERT_OK(write_private_file(folder, "last_shader.wgsl", std::vector<uint8_t>{'x'}));
    EXPECT_EQ(mode_of(folder / "last_shader.wgsl"), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(test::read_text(folder / "last_shader.wgsl"), "x");
}

TEST(WritePrivateFile, RefusesPlantedLinksAndOddNames) {
    test::TempDir dir;
    test::write_text(dir.path() / "victim.txt", "keep");
    const fs::path folder = dir.path() / "shaders";
    fs::create_directory(folder);
    fs::create_symlink(dir.path() / "victim.txt", folder / "last_shader.wgsl");
    EXPECT_FALSE(write_private_file(folder, "last_shader.wgsl", text).ok());
    EXPECT_EQ(test::read_text(dir.path() / "victim.txt"), "keep");

    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
    EXPECT_FALSE(write_private_file(dir.path() / "linked", "a.wgsl", text).ok());
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "a.wgsl"));

    ASSERT_EQ(::mkfifo((folder / "fifo.wgsl").c_str(), 0600), 0);
    EXPECT_FALSE(write_private_file(folder, "fifo.wgsl", text).ok());

    for (std::string_view name : {"", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(write_private_file(folder, name, text).ok());
    }
}

}  // namespace
}  // namespace quorvane::core
