#include "core/read_file.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsWhatIsARegularFileUnderTheCap) {
    test::TempDir dir;
    test::write_text(dir.path() / "a.txt", std::string("line\0two", 8));
    EXPECT_EQ(TRY_OR_FAIL(read_regular_file(dir.path() / "a.txt", 8)), std::string("line\0two", 8));
    test::write_text(dir.path() / "empty", "");
    EXPECT_EQ(TRY_OR_FAIL(read_regular_file(dir.path() / "empty", 0)), "");
    fs::create_symlink(dir.path() / "a.txt", dir.path() / "link");
    EXPECT_EQ(TRY_OR_FAIL(read_regular_file(dir.path() / "link", 8)).size(), 8u);
}

TEST(ReadRegularFile, RefusesAtOnceWhatItShouldNotRead) {
    test::TempDir dir;
    test::write_text(dir.path() / "big", "123456789");
    fs::create_directory(dir.path() / "folder");
    // Nobody writes to this FIFO: a blocking open would wait forever.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string message;
        ErrorKind kind;
    };
    const Case cases[] = {
        {dir.path() / "big", (dir.path() / "big").string() + " is 9 bytes; the limit is 8", ErrorKind::InvalidData},
        {dir.path() / "folder", (dir.path() / "folder").string() + " is not a regular file", ErrorKind::InvalidInput},
        {dir.path() / "fifo", (dir.path() / "fifo").string() + " is not a regular file", ErrorKind::InvalidInput},
        {dir.path() / "missing", "opening " + (dir.path() / "missing").string() + ": No such file or directory",
         ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto read = read_regular_file(c.path, 8);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), c.message);
        EXPECT_EQ(read.error().kind(), c.kind);
    }
}

}  // namespace
}  // namespace quorvane::core
