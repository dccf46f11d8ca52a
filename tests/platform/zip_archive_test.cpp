// Zip archives in memory: what the writer records, read back by the reader and by unzip, and
// the reader's refusal of bytes that are not an archive.
#include "platform/zip_archive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/subprocess.h"
#include "support/test_support.h"

namespace quorvane::platform {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string read_entry(const ZipReader& zip, uint64_t index, size_t chunk) {
    std::string out;
    size_t pieces = 0;
    EXPECT_OK(zip.read(index, chunk, [&](std::span<const uint8_t> piece) -> Result<void> {
        EXPECT_LE(piece.size(), chunk);
        out.append(piece.begin(), piece.end());
        ++pieces;
        return ok();
    }));
    return out;
}

TEST(ZipArchive, WrittenEntriesReadBackWithTheirModes) {
    std::string big(100'000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
    const std::vector<ZipWriteEntry> entries = {
        {"App/", {}, 0},
        {"App/run", bytes_of("#!/bin/sh\n"), 0100755},
        {"App/data.txt", bytes_of(big), 0100644},
        {"App/\u00e9.txt", bytes_of("accent"), 0100600},
    };
    const std::vector<uint8_t> archive = TRY_OR_FAIL(write_zip(entries));
    // The same entries always give the same bytes.
    EXPECT_EQ(TRY_OR_FAIL(write_zip(entries)), archive);

    const ZipReader zip = TRY_OR_FAIL(ZipReader::open(archive));
    ASSERT_EQ(zip.entry_count(), 4u);
    struct Want {
        std::string name;
        bool dir;
        uint32_t mode;
        std::string data;
    };
    const Want wants[] = {{"App/", true, 040755, ""},
                          {"App/run", false, 0100755, "#!/bin/sh\n"},
                          {"App/data.txt", false, 0100644, big},
                          {"App/\u00e9.txt", false, 0100600, "accent"}};
    for (uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(wants[i].name);
        const ZipEntryInfo info = TRY_OR_FAIL(zip.entry(i));
        EXPECT_EQ(info.name, wants[i].name);
        EXPECT_EQ(info.is_dir, wants[i].dir);
        EXPECT_EQ(info.unix_mode, wants[i].mode);
        EXPECT_EQ(info.size, wants[i].data.size());
        if (!wants[i].dir) {
            EXPECT_EQ(read_entry(zip, i, 8192), wants[i].data);
        }
    }
    EXPECT_FALSE(zip.entry(4).ok());

    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "a.zip";
    test::write_text(file, std::string(archive.begin(), archive.end()));
    const core::Output tested = TRY_OR_FAIL(core::Subprocess::run(core::Command{.program = "unzip", .args = {"-t", file.string()}}));
    EXPECT_TRUE(tested.status.success()) << tested.out << tested.err;
}

TEST(ZipArchive, BytesThatAreNoArchiveAreRefused) {
    const std::vector<uint8_t> archive = TRY_OR_FAIL(write_zip(std::vector<ZipWriteEntry>{{"a.txt", bytes_of("hello hello hello"), 0100644}}));
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> cut(archive.begin(), archive.end() - 10);
    const Case cases[] = {{"text", bytes_of("not a zip at all")}, {"cut short", cut}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ZipReader::open(c.bytes).ok());
    }
    // A flipped byte in the compressed data fails the entry's checksum.
    std::vector<uint8_t> flipped = archive;
    flipped[30 + 5 + 2] ^= 0x55;
    const ZipReader zip = TRY_OR_FAIL(ZipReader::open(flipped));
    const Result<void> read = zip.read(0, 4096, [](std::span<const uint8_t>) -> Result<void> { return ok(); });
    EXPECT_FALSE(read.ok());
}

TEST(ZipArchive, NoEntriesMakeAnEmptyArchive) {
    const std::vector<uint8_t> archive = TRY_OR_FAIL(write_zip({}));
    EXPECT_EQ(archive.size(), 22u);
    EXPECT_EQ(TRY_OR_FAIL(ZipReader::open(archive)).entry_count(), 0u);
}

TEST(ZipArchive, TheSinkCanEndARead) {
    const std::vector<uint8_t> archive =
        TRY_OR_FAIL(write_zip(std::vector<ZipWriteEntry>{{"a", std::vector<uint8_t>(50'000, 'x'), 0100644}}));
    const ZipReader zip = TRY_OR_FAIL(ZipReader::open(archive));
    size_t pieces = 0;
    const Result<void> read = zip.read(0, 1000, [&](std::span<const uint8_t>) -> Result<void> {
        ++pieces;
        return Error("enough");
    });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "enough");
    EXPECT_EQ(pieces, 1u);
}

}  // namespace
}  // namespace quorvane::platform
