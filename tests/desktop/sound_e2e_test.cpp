#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include "desktop/exe_folder.h"
#include "support/xvfb_server.h"
#include "test_support.h"

namespace quorvane {
namespace {

constexpr int beep_frames = 64;

int16_t beep_sample(int i) { return int16_t((i + 1) * 500 * (i % 2 ? -1 : 1)); }

// mods/beep.wav: 64 frames of 16-bit mono at 48,000 Hz, the rate SDL's disk driver runs at.
std::vector<uint8_t> beep_wav() {
    std::vector<uint8_t> b;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF"); u32(36 + beep_frames * 2); tag("WAVE");
    tag("fmt "); u32(16); u32(1 | 1 << 16); u32(48000); u32(96000); u32(2 | 16 << 16);
    tag("data"); u32(beep_frames * 2);
    for (int i = 0; i < beep_frames; ++i) {
        const auto s = uint16_t(beep_sample(i));
        b.push_back(uint8_t(s));
        b.push_back(uint8_t(s >> 8));
    }
    return b;
}

// The executable in a window on an X server of its own, with the shell that plays mods/beep.wav
// and quits once it has ended.
class SoundOutput : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start()));
        ::chmod(m_runtime.path().c_str(), 0700);
        m_folder.add_shell("desktop/shell_plays_sound.wasm");
        std::filesystem::create_directories(m_folder.path() / "mods");
        const auto wav = beep_wav();
        std::ofstream(m_folder.path() / "mods" / "beep.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    }
    core::Output run(std::vector<std::pair<std::string, std::string>> env) {
        env.emplace_back("DISPLAY", m_display->name());
        env.emplace_back("XDG_RUNTIME_DIR", m_runtime.path().string());
        return m_folder.run({}, std::string(), std::move(env));
    }
    std::optional<test::XvfbServer> m_display;
    test::TempDir m_runtime;
    test::ExeFolder m_folder;
};

TEST_F(SoundOutput, CentredWavReachesBothChannelsAmidSilence) {
    const auto raw = m_folder.path() / "out.raw";
    core::Output out = run({{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", raw.string()}});
    ASSERT_EQ(out.status.code, 0) << out.err;
    const auto bytes = test::read_bytes(raw);
    ASSERT_EQ(bytes.size() % 8, 0u);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    size_t first = 0;
    while (first < samples.size() && samples[first] == 0.0f) ++first;
    ASSERT_LT(first + beep_frames * 2, samples.size()) << "no sound in " << samples.size() << " samples";
    ASSERT_EQ(first % 2, 0u);
    const float gain = std::cos(0.7853982f);
    EXPECT_EQ(gain, 0.70710677f);
    for (int i = 0; i < beep_frames; ++i) {
        SCOPED_TRACE(i);
        const float expected = (float(beep_sample(i)) / 32768.0f) * 1.0f * 1.0f * gain;
        EXPECT_EQ(std::bit_cast<uint32_t>(samples[first + 2 * i]), std::bit_cast<uint32_t>(expected));
        EXPECT_EQ(std::bit_cast<uint32_t>(samples[first + 2 * i + 1]), std::bit_cast<uint32_t>(expected));
    }
    for (size_t i = first + beep_frames * 2; i < samples.size(); ++i) ASSERT_EQ(samples[i], 0.0f) << i;
}

TEST_F(SoundOutput, WithoutASoundCardTheStartSaysNothingAboutAudio) {
    // The default drivers on a machine without a sound card (CI has none), and a driver name
    // that does not exist, which leaves SDL without any output wherever the test runs.
    using Env = std::vector<std::pair<std::string, std::string>>;
    for (const Env& env : {Env{}, Env{{"SDL_AUDIODRIVER", "none-such"}}}) {
        SCOPED_TRACE(env.empty() ? "default drivers" : "no driver");
        // The server ends with its last client: one per run.
        m_display.reset();
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start()));
        core::Output out = run(env);
        ASSERT_EQ(out.status.code, 0) << out.err;
        EXPECT_EQ(out.err.find("audio"), std::string::npos) << out.err;
        EXPECT_EQ(out.err.find("sound"), std::string::npos) << out.err;
    }
}

}  // namespace
}  // namespace quorvane
