// Sound files as tools write them, loaded by a game: an MP3 with other bytes before its first
// frame and sox's 24-bit WAV play; a WAV of two formats and one too short for a sample fail,
// each with one line naming the file and saying why.
#include <gtest/gtest.h>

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

// A RIFF/WAVE file of the given "fmt " payloads, then `data`.
std::vector<uint8_t> wav(const std::vector<std::vector<uint8_t>>& formats, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    auto u32 = [](std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); };
    auto chunk = [&](const char* tag, const std::vector<uint8_t>& payload) {
        body.insert(body.end(), tag, tag + 4);
        u32(body, uint32_t(payload.size()));
        body.insert(body.end(), payload.begin(), payload.end());
        if (payload.size() % 2) body.push_back(0);
    };
    for (const auto& f : formats) chunk("fmt ", f);
    chunk("data", data);
    std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
    u32(out, uint32_t(4 + body.size()));
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The 16 common bytes of a "fmt " chunk, and the 24 of WAVE_FORMAT_EXTENSIBLE after them.
std::vector<uint8_t> fmt(uint16_t tag, uint32_t rate, uint16_t bits, bool extensible = false) {
    std::vector<uint8_t> p;
    auto u16 = [&](uint32_t v) { p.push_back(uint8_t(v)); p.push_back(uint8_t(v >> 8)); };
    u16(tag), u16(1), u16(rate & 0xFFFF), u16(rate >> 16);
    const uint32_t byte_rate = rate * (bits / 8);
    u16(byte_rate & 0xFFFF), u16(byte_rate >> 16), u16(bits / 8), u16(bits);
    if (extensible) {
        u16(22), u16(bits), u16(4), u16(0), u16(1);  // extension size, valid bits, mask, PCM
        p.insert(p.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    }
    return p;
}

void write(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(SoundFiles, EachLoadsOrFailsNamingItsFileAndItsReason) {
    test::ExeFolder folder;
    folder.add_shell("desktop/shell_loads_sound_files.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path sounds = folder.path() / "mods" / "s";
    fs::create_directories(sounds);
    std::vector<uint8_t> mp3{'j', 'u', 'n', 'k', '\n'};
    const auto tone = test::read_bytes(test::fixture_source("audio/tone_44100.mp3"));
    mp3.insert(mp3.end(), tone.begin(), tone.end());
    write(sounds / "0.snd", mp3);
    write(sounds / "1.snd", wav({fmt(0xFFFE, 48000, 24, true)}, std::vector<uint8_t>(4800 * 3, 0x10)));
    write(sounds / "2.snd", wav({fmt(1, 48000, 8), fmt(1, 16000, 16)}, std::vector<uint8_t>(4800, 0)));
    write(sounds / "3.snd", wav({fmt(1, 192000, 16)}, std::vector<uint8_t>(6, 0)));

    test::ConsoleSession console(folder, {autoload, {"SDL_AUDIODRIVER", "dummy"}, {"QUORVANE_PROFILE_ASSETS", "1"}});
    ASSERT_TRUE(console.running());
    EXPECT_TRUE(console.step_until_logged("tick 1", "asset_profile sound path=s/", 4));
    const std::optional<core::ExitStatus> status = console.quit();
    EXPECT_TRUE(status && status->success());
    const std::string log = console.log_text();
    for (const char* played : {"path=s/0.snd samples=", "path=s/1.snd samples="}) {
        SCOPED_TRACE(played);
        const size_t at = log.find(played);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.compare(at + std::string_view(played).size(), 2, "0 "), 0) << log;
    }
    EXPECT_EQ(test::ConsoleSession::occurrences(log, "sound_load_file: s/2.snd: WAV has a second fmt chunk"), 1u)
        << log;
    EXPECT_EQ(test::ConsoleSession::occurrences(
                  log, "sound_load_file: s/3.snd: 3 sample frames at 192000 Hz make no sample at the output rate of "),
              1u)
        << log;
    EXPECT_EQ(test::ConsoleSession::occurrences(log, "sound_load_file: s/0.snd"), 0u) << log;
    EXPECT_EQ(test::ConsoleSession::occurrences(log, "sound_load_file: s/1.snd"), 0u) << log;
}

}  // namespace
}  // namespace quorvane
