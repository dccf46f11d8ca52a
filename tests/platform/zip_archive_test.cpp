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

// Joins the pieces the sink receives into the whole entry and checks that none is longer than
// `chunk`. A failed read is reported by EXPECT_OK and the bytes gathered so far are still
// returned, so the caller's comparison fails as well.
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
    // 7919 leaves 15 when divided by 26, and 15 shares no factor with 26, so the text runs a, p,
    // e, ... through the whole alphabet before repeating. At 100,000 bytes it needs at least 13
    // pieces of 8192, so a lost or swapped piece shows.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
    // The folder is given mode 0 and reads back as 040755, so the writer supplies a folder's mode
    // itself. The files' modes include the regular-file bits (0100000) and must come back
    // unchanged.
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
    // Entries are numbered from 0, so 4 is the first index past the end: an error, not an empty
    // entry.
    EXPECT_FALSE(zip.entry(4).ok());

    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "a.zip";
    test::write_text(file, std::string(archive.begin(), archive.end()));
    // unzip -t inflates the entries and compares their checksums, which catches a mistake that the
    // writer and the reader here might share.
    const core::Output tested = TRY_OR_FAIL(core::Subprocess::run(core::Command{.program = "unzip", .args = {"-t", file.string()}}));
    EXPECT_TRUE(tested.status.success()) << tested.out << tested.err;
}

// The fields of one central directory record, as another zip reader would read them.
struct CentralRecord {
    uint16_t made_by = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint16_t extra_length = 0;
    uint32_t external = 0;
    std::string name;
};

// Finds the records by their signature instead of through the end record, so it relies on nothing
// that ZipReader computes. Numbers in a zip are little-endian: the bytes P K 1 2 read as
// 0x02014b50.
std::vector<CentralRecord> central_records(const std::vector<uint8_t>& zip) {
    auto u16 = [&](size_t at) { return uint16_t(zip[at] | zip[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
    std::vector<CentralRecord> out;
    // A record has 46 fixed bytes before its name; the bound keeps the fixed fields inside the
    // archive.
    for (size_t i = 0; i + 46 <= zip.size(); ++i) {
        if (u32(i) != 0x02014b50) continue;
        CentralRecord r{u16(i + 4), u16(i + 8), u16(i + 10), u16(i + 12), u16(i + 14), u16(i + 30), u32(i + 38), ""};
        const uint16_t name_length = u16(i + 28);
        r.name.assign(zip.begin() + long(i + 46), zip.begin() + long(i + 46 + name_length));
        out.push_back(r);
        // The loop's own ++i adds the last byte: for "a.txt" the step is 45 + 5 + 1 = 51, the
        // fixed part and the name.
        i += 45 + name_length;
    }
    return out;
}

TEST(ZipArchive, WritesTheSettingsEveryReaderSeesAlike) {
    const std::vector<ZipWriteEntry> entries = {{"a.txt", bytes_of("plain"), 0100644},
                                                {"\u00e9.txt", bytes_of("accent"), 0100644},
                                                {"sub/deep.bin", std::vector<uint8_t>(5000, 'z'), 0100644}};
    const std::vector<uint8_t> archive = TRY_OR_FAIL(write_zip(entries));
    const auto records = central_records(archive);
    ASSERT_EQ(records.size(), 3u);
    for (const CentralRecord& r : records) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.made_by >> 8, 3) << "Unix as the host system";
        // Bit 11 declares the name to be UTF-8. It is expected on the accented name alone; plain
        // ASCII reads the same without it.
        EXPECT_EQ((r.flags >> 11) & 1, r.name == "\u00e9.txt" ? 1 : 0);
        EXPECT_EQ(r.flags & 1, 0) << "no encryption";
        // Method 8 is deflate, which zipinfo lists as defN below.
        EXPECT_EQ(r.method, 8);
        EXPECT_EQ(r.dos_time, 0);
        // A DOS date packs the years since 1980 above bit 9, the month from bit 5 and the day in
        // the low five bits. 0x0021 is therefore year 0, month 1, day 1, the 80-Jan-01 that
        // zipinfo prints.
        EXPECT_EQ(r.dos_date, 0x0021);
        EXPECT_EQ(r.extra_length, 0);
        // For a Unix host the upper half of the external attributes is the file's mode.
        EXPECT_EQ(r.external >> 16, 0100644u);
    }

    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "a.zip";
    test::write_text(file, std::string(archive.begin(), archive.end()));
    const core::Output listed =
        TRY_OR_FAIL(core::Subprocess::run(core::Command{.program = "zipinfo", .args = {file.string()}}));
    ASSERT_TRUE(listed.status.success()) << listed.err;
    size_t lines = 0;
    for (std::string_view name : {"a.txt", "sub/deep.bin"}) {
        SCOPED_TRACE(name);
        const size_t at = listed.out.find(name);
        ASSERT_NE(at, std::string::npos) << listed.out;
        // When no newline comes before the name, rfind gives npos, and adding 1 wraps it to 0, the
        // start of the output. The line is then cut just before the name, leaving the columns to
        // check.
        const size_t start = listed.out.rfind('\n', at) + 1;
        const std::string line = listed.out.substr(start, at - start);
        EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        EXPECT_NE(line.find(" defN "), std::string::npos) << line;
        EXPECT_NE(line.find(" 80-Jan-01 00:00 "), std::string::npos) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 2u);
}

TEST(ZipArchive, BytesThatAreNoArchiveAreRefused) {
    const std::vector<uint8_t> archive = TRY_OR_FAIL(write_zip(std::vector<ZipWriteEntry>{{"a.txt", bytes_of("hello hello hello"), 0100644}}));
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    // With no archive comment the end record is the last 22 bytes, so losing 10 leaves it
    // incomplete and the directory cannot be located.
    std::vector<uint8_t> cut(archive.begin(), archive.end() - 10);
    const Case cases[] = {{"text", bytes_of("not a zip at all")}, {"cut short", cut}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ZipReader::open(c.bytes).ok());
    }
    // A flipped byte in the compressed data fails the entry's checksum.
    std::vector<uint8_t> flipped = archive;
    // The local header has 30 fixed bytes and "a.txt" takes 5, so this is the third byte of the
    // compressed data. The headers stay intact: opening still works and the damage shows only in
    // read().
    flipped[30 + 5 + 2] ^= 0x55;
    const ZipReader zip = TRY_OR_FAIL(ZipReader::open(flipped));
    const Result<void> read = zip.read(0, 4096, [](std::span<const uint8_t>) -> Result<void> { return ok(); });
    EXPECT_FALSE(read.ok());
}

TEST(ZipArchive, NoEntriesMakeAnEmptyArchive) {
    const std::vector<uint8_t> archive = TRY_OR_FAIL(write_zip({}));
    // 22 bytes is the end record alone, without a comment: no local headers and no directory
    // records come before it.
    EXPECT_EQ(archive.size(), 22u);
    EXPECT_EQ(TRY_OR_FAIL(ZipReader::open(archive)).entry_count(), 0u);
}

TEST(ZipArchive, TheSinkCanEndARead) {
    const std::vector<uint8_t> archive =
        TRY_OR_FAIL(write_zip(std::vector<ZipWriteEntry>{{"a", std::vector<uint8_t>(50'000, 'x'), 0100644}}));
    const ZipReader zip = TRY_OR_FAIL(ZipReader::open(archive));
    size_t pieces = 0;
    // The sink's own error becomes the result of read(), and no further piece is delivered after
    // it. Without the error, 50,000 bytes in pieces of at most 1000 would make at least 50 calls.
    const Result<void> read = zip.read(0, 1000, [&](std::span<const uint8_t>) -> Result<void> {
        ++pieces;
        return Error("enough");
    });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "enough");
    EXPECT_EQ(pieces, 1u);
}

// Sets the uncompressed size that the local header and the central directory record declare
// for the archive's only entry.
void declare_size(std::vector<uint8_t>& archive, uint32_t size) {
    // Writes `size` at `at` with the lowest byte first: 1024 becomes 00 04 00 00.
    auto put = [&](size_t at) {
        for (int i = 0; i < 4; ++i) archive[at + i] = uint8_t(size >> (8 * i));
    };
    // The uncompressed size stands 22 bytes into a local header (P K 3 4) and 24 bytes into a
    // directory record (P K 1 2). Both are changed so that they still agree with each other.
    for (size_t i = 0; i + 4 <= archive.size(); ++i) {
        if (archive[i] != 'P' || archive[i + 1] != 'K') continue;
        if (archive[i + 2] == 3 && archive[i + 3] == 4) put(i + 22);
        if (archive[i + 2] == 1 && archive[i + 3] == 2) put(i + 24);
    }
}

TEST(ZipArchive, DataPastTheDeclaredSizeNeverReachesTheSink) {
    std::vector<uint8_t> archive =
        TRY_OR_FAIL(write_zip(std::vector<ZipWriteEntry>{{"bomb", std::vector<uint8_t>(1 << 20, 0), 0100644}}));
    declare_size(archive, 1024);
    const ZipReader zip = TRY_OR_FAIL(ZipReader::open(archive));
    // entry() repeats the declared size without inflating anything, so a limit checked against it
    // holds only because read() stops at that size too.
    EXPECT_EQ(TRY_OR_FAIL(zip.entry(0)).size, 1024u);
    size_t received = 0;
    const Result<void> read = zip.read(0, 4096, [&](std::span<const uint8_t> piece) -> Result<void> {
        received += piece.size();
        return ok();
    });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "zip entry 0: inflates past its declared size of 1024 bytes");
    // An upper bound, not an exact count: read() may deliver pieces up to the declared size before
    // it finds that more data follows.
    EXPECT_LE(received, 1024u);
}

}  // namespace
}  // namespace quorvane::platform
