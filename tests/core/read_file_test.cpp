/*
 * Checks reading a whole file into memory under a byte cap, by path, by open descriptor, and as
 * UTF-8 text. A failure is told twice: as an error with a message and kind, and in an optional
 * out-parameter that gives the cause, errno and size for callers that must tell cases apart.
 */
#include "core/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsWhatIsARegularFileUnderTheCap) {
    test::TempDir dir;
    // The explicit length keeps the NUL inside the text. Its 8 bytes against a cap of 8 show that
    // the cap is inclusive.
    test::write_text(dir.path() / "a.txt", std::string("line\0two", 8));
    EXPECT_EQ(TRY_OR_FAIL(read_regular_file(dir.path() / "a.txt", 8)), std::string("line\0two", 8));
    test::write_text(dir.path() / "empty", "");
    EXPECT_EQ(TRY_OR_FAIL(read_regular_file(dir.path() / "empty", 0)), "");
    // A link is followed, and what it leads to is what has to be a regular file.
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
        ReadFileFailure::Cause cause;
        int err;
    };
    // The folder and the FIFO share wording, kind and cause; only err separates them, EISDIR
    // against 0. The missing file's message ends in the system's own text for ENOENT.
    const Case cases[] = {
        {dir.path() / "big", (dir.path() / "big").string() + " is 9 bytes; the limit is 8", ErrorKind::InvalidData,
         ReadFileFailure::Cause::TooLarge, 0},
        {dir.path() / "folder", (dir.path() / "folder").string() + " is not a regular file", ErrorKind::InvalidInput,
         ReadFileFailure::Cause::NotRegular, EISDIR},
        {dir.path() / "fifo", (dir.path() / "fifo").string() + " is not a regular file", ErrorKind::InvalidInput,
         ReadFileFailure::Cause::NotRegular, 0},
        {dir.path() / "missing", "opening " + (dir.path() / "missing").string() + ": No such file or directory",
         ErrorKind::NotFound, ReadFileFailure::Cause::Open, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Fresh for each case, so no value can linger from the case before.
        ReadFileFailure why;
        auto read = read_regular_file(c.path, 8, &why);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), c.message);
        EXPECT_EQ(read.error().kind(), c.kind);
        EXPECT_EQ(why.cause, c.cause);
        EXPECT_EQ(why.err, c.err);
        // The size is reported only when it is the reason: 9 bytes against a cap of 8.
        EXPECT_EQ(why.size, c.cause == ReadFileFailure::Cause::TooLarge ? 9u : 0u);
    }
}

TEST(ReadRegularFileAt, ReadsAnOpenDescriptorAndNamesItAsShown) {
    test::TempDir dir;
    test::write_text(dir.path() / "data", "1234");
    const int fd = ::open((dir.path() / "data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // "game/data" is only a label for messages. The descriptor is used again below, so the read
    // must leave it open and closing it stays with the caller.
    EXPECT_EQ(TRY_OR_FAIL(read_regular_file_at(fd, "game/data", 8)), "1234");
    auto capped = read_regular_file_at(fd, "game/data", 3);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().message(), "game/data is 4 bytes; the limit is 3");
    ::close(fd);
}

TEST(ReadUtf8File, RefusesBrokenText) {
    test::TempDir dir;
    test::write_text(dir.path() / "good", "caf\xc3\xa9");
    // 0xc3 starts a two-byte character whose second byte is missing. At 4 bytes the file is within
    // the cap, so only the encoding can fail.
    test::write_text(dir.path() / "bad", "caf\xc3");
    EXPECT_EQ(TRY_OR_FAIL(read_utf8_file(dir.path() / "good", 8)), "caf\xc3\xa9");
    ReadFileFailure why;
    auto bad = read_utf8_file(dir.path() / "bad", 8, &why);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
    // The kind is InvalidData for an oversized file too, so the cause is what tells the two apart.
    EXPECT_EQ(why.cause, ReadFileFailure::Cause::NotUtf8);
}

}  // namespace
}  // namespace quorvane::core
