// Games that load big assets in a loop, through the built executable: the process stays within
// the texture and sound budgets (lowered here, so the runs stay light), the loads past them
// fail with a warning, and the console still answers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t mib = 1ull << 20;
// What the runtime holds on its own besides the assets: V8, the software rasteriser, Dawn, and
// the passing copies an asset's decode or upload makes. The runs measure about 170 MiB idle.
constexpr uint64_t runtime_own_bytes = 512 * mib;
// A sound decode in flight holds the file (64 MiB here) and its samples (128 MiB) until the
// budget has its say; two loaders decode at once.
constexpr uint64_t sound_decodes_in_flight = 2 * (64 + 128) * mib;

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(uint8_t(v >> shift));
}

void put_chunk(std::vector<uint8_t>& out, const char (&type)[5], const std::vector<uint8_t>& data) {
    put_be32(out, uint32_t(data.size()));
    const size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, uint32_t(crc32(0, out.data() + type_at, uInt(out.size() - type_at))));
}

// A valid RGBA8 PNG of one colour, deflated row by row: an 8192 × 8192 image is a file of about
// 260 KB that decodes to 256 MiB.
std::vector<uint8_t> solid_png(uint32_t side) {
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put_be32(header, side);
    put_be32(header, side);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    put_chunk(png, "IHDR", header);

    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    std::vector<uint8_t> row(1 + size_t(side) * 4);
    for (size_t i = 1; i < row.size(); i += 4) std::memcpy(&row[i], "\x80\x40\x20\xff", 4);
    std::vector<uint8_t> idat;
    std::array<uint8_t, 1 << 16> out{};
    for (uint32_t y = 0; y < side; ++y) {
        if (y == 1) {  // every later row: "up" filter, all zeros
            std::fill(row.begin(), row.end(), 0);
            row[0] = 2;
        }
        z.next_in = row.data();
        z.avail_in = uInt(row.size());
        const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    put_chunk(png, "IDAT", idat);
    put_chunk(png, "IEND", {});
    return png;
}

// RIFF/WAVE, 16-bit mono at 48,000 Hz, `data_bytes` of silence: 64 MiB decode to 128 MiB.
void write_silent_wav(const fs::path& file, uint32_t data_bytes) {
    std::vector<uint8_t> h;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i))); };
    auto tag = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF"); u32(36 + data_bytes); tag("WAVE");
    tag("fmt "); u32(16); u32(1 | 1 << 16); u32(48000); u32(96000); u32(2 | 16 << 16);
    tag("data"); u32(data_bytes);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.data()), std::streamsize(h.size()));
    out.close();
    fs::resize_file(file, h.size() + data_bytes);
}

// Files `first` and then `count - 1` names beside it that are hard links of it (separate files
// for the host, by path) or symbolic links to it (the same file).
enum class Copies { HardLinks, SymbolicLinks };
void link_copies(const fs::path& first, const char* pattern, int count, Copies copies) {
    for (int i = 1; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, pattern, i);
        const fs::path copy = first.parent_path() / name;
        if (copies == Copies::HardLinks) fs::create_hard_link(first, copy);
        else fs::create_symlink(first.filename(), copy);
    }
}

std::string peak_text(uint64_t bytes) { return std::to_string(bytes / mib) + " MiB"; }

TEST(TextureBudget, TwentyFourLoadsOfAnImageOfAQuarterGigabyteStayWithinTheBudgetAndTheConsoleAnswers) {
    test::ExeFolder folder;
    folder.add_shell("desktop/shell_loads_textures.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path big = folder.path() / "mods" / "big";
    fs::create_directories(big);
    {
        const std::vector<uint8_t> png = solid_png(8192);
        ASSERT_LT(png.size(), 512u * 1024);
        std::ofstream(big / "00.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    link_copies(big / "00.png", "%02d.png", 24, Copies::HardLinks);

    // Room for one such texture with its mip levels, their upload and its GPU copy (just under
    // 1 GiB), not for two.
    constexpr uint64_t budget = 1024 * mib;
    test::ConsoleSession console(folder, {autoload,
                                          {"QUORVANE_PROFILE_ASSETS", "1"},
                                          {"QUORVANE_TEXTURE_MEMORY_BYTES", std::to_string(budget)}});
    ASSERT_TRUE(console.running());
    EXPECT_TRUE(console.settle_assets());
    EXPECT_EQ(console.command("tick 2"), "[ok] tick 2 frames");
    const std::optional<uint64_t> peak = test::peak_resident_bytes(console.pid());
    const std::optional<core::ExitStatus> status = console.quit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->to_string();

    ASSERT_TRUE(peak);
    std::printf("peak resident %s under a texture budget of %s\n", peak_text(*peak).c_str(), peak_text(budget).c_str());
    EXPECT_LT(*peak, budget + runtime_own_bytes) << "peak resident " << peak_text(*peak);
    const std::string log = console.log_text();
    EXPECT_EQ(test::ConsoleSession::occurrences(log, "texture_load_file(native): decoded "), 1u) << log;
    EXPECT_GE(test::ConsoleSession::occurrences(log, "(8192x8192) refused: decoded textures hold "), 1u) << log;
    EXPECT_NE(log.find(fmt::format("would pass the limit of {}", budget)), std::string::npos) << log;
}

class SoundBudget : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.add_shell("desktop/shell_loads_sounds.wasm");
        m_autoload = m_folder.add_quiet_game();
        fs::create_directories(m_sounds);
        write_silent_wav(m_sounds / "00.wav", 64 * mib);
        write_silent_wav(m_sounds / "end.wav", 2);
    }
    // Runs the shell until `jobs` of its loads have been through a loader, end.wav among them,
    // then answers the peak and the log.
    std::pair<uint64_t, std::string> run(uint64_t budget, size_t jobs) {
        test::ConsoleSession console(m_folder, {m_autoload,
                                                {"SDL_AUDIODRIVER", "dummy"},
                                                {"QUORVANE_PROFILE_ASSETS", "1"},
                                                {"QUORVANE_SOUND_MEMORY_BYTES", std::to_string(budget)}});
        EXPECT_TRUE(console.running());
        // Each job, refused or not, writes its profile line; a frame then reports refusals.
        // Sixty reads of 64 MiB and two decodes beside a busy suite: the safety net is wide.
        constexpr auto loads_limit = std::chrono::minutes(4);
        EXPECT_TRUE(console.step_until_logged("tick 1", "asset_profile sound path=snd/end.wav ", 1, loads_limit));
        EXPECT_TRUE(console.step_until_logged("tick 1", "asset_profile sound path=snd/", jobs, loads_limit));
        EXPECT_EQ(console.command("tick 1"), "[ok] tick 1 frames");
        const uint64_t peak = test::peak_resident_bytes(console.pid()).value_or(UINT64_MAX);
        const std::optional<core::ExitStatus> status = console.quit();
        EXPECT_TRUE(status && status->success());
        std::printf("peak resident %s under a sound budget of %s\n", peak_text(peak).c_str(), peak_text(budget).c_str());
        return {peak, console.log_text()};
    }
    static constexpr std::string_view big_decode = " samples=33554432 ";
    test::ExeFolder m_folder;
    std::pair<std::string, std::string> m_autoload;
    fs::path m_sounds = m_folder.path() / "mods" / "snd";
};

TEST_F(SoundBudget, SixtyLoadsOfSixtyFourMebibytesOfWavStayWithinTheBudget) {
    link_copies(m_sounds / "00.wav", "%02d.wav", 60, Copies::HardLinks);
    // Room for two of the 128 MiB sounds.
    constexpr uint64_t budget = 300 * mib;
    auto [peak, log] = run(budget, 61);
    EXPECT_LT(peak, budget + sound_decodes_in_flight + runtime_own_bytes) << "peak resident " << peak_text(peak);
    // The budget has room for two; the headers tell the others' size, so they are refused unread.
    EXPECT_EQ(test::ConsoleSession::occurrences(log, big_decode), 2u) << log;
    EXPECT_NE(log.find(".wav refused: decoded sounds hold "), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("would pass the limit of {}", budget)), std::string::npos) << log;
}

TEST_F(SoundBudget, ASoundLoadedSixtyTimesIsDecodedAndHeldOnce) {
    link_copies(m_sounds / "00.wav", "%02d.wav", 60, Copies::SymbolicLinks);
    constexpr uint64_t budget = 300 * mib;
    auto [peak, log] = run(budget, 2);
    EXPECT_LT(peak, 128 * mib + sound_decodes_in_flight + runtime_own_bytes) << "peak resident " << peak_text(peak);
    // The other 59 loads were all taken before end.wav: had they not joined the first, all but
    // the one still on the other loader would have decoded by now.
    EXPECT_EQ(test::ConsoleSession::occurrences(log, big_decode), 1u) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvane
