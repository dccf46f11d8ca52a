// The audio rows of env as a mod calls them, on the test output device.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "audio/audio_engine.h"
#include "host/env_imports.h"
#include "host/host_state.h"
#include "support/test_audio_backend.h"
#include "support/test_support.h"
#include "wasm/store.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

// Builds a little-endian PCM WAV at 48000 Hz. The RIFF size counts the 36 header bytes after that
// field plus the data: two samples give 4 data bytes, a size of 40 and 48 bytes in total.
std::vector<uint8_t> wav_16bit_mono(std::initializer_list<int16_t> samples) {
    std::vector<uint8_t> b;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); };
    auto tag = [&](const char* t) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i])); };
    const uint32_t data_bytes = uint32_t(samples.size() * 2);
    tag("RIFF"); u32(36 + data_bytes); tag("WAVE");
    // Two 16-bit fields are packed into one u32 here: 1 | 1 << 16 is format PCM with one channel,
    // and 2 | 16 << 16 is 2 bytes per frame with 16 bits per sample. The byte rate is 48000 * 2 =
    // 96000.
    tag("fmt "); u32(16); u32(1 | 1 << 16); u32(48000); u32(96000); u32(2 | 16 << 16);
    tag("data"); u32(data_bytes);
    for (int16_t s : samples) { b.push_back(uint8_t(s)); b.push_back(uint8_t(uint16_t(s) >> 8)); }
    return b;
}

// Runs the sound calls of a fixture wasm module against a real HostState whose audio goes to the
// test backend. Tests copy bytes into guest memory with poke, then pass their address and length
// through call. The store keeps a plain pointer to the state, so m_state is declared before
// m_store and is destroyed after it.
class AudioRows : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = TRY_OR_FAIL(HostState::create(m_dir.path() / "mods", "k", std::nullopt, m_backend.opener()));
        ASSERT_TRUE(m_state->audio);
        m_engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
        m_store = TRY_OR_FAIL(wasm::Store::create(m_engine));
        m_store->set_data(m_state.get());
        std::ifstream in(test::fixture("host/mod_sound_calls.wasm"), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto module = TRY_OR_FAIL(wasm::module_from_bytes(m_engine, bytes, "mod wasm"));
        wasm::Linker linker(m_engine);
        ASSERT_OK(link_env_imports(linker));
        m_instance.emplace(TRY_OR_FAIL(linker.instantiate(*m_store, *module)));
    }
    // Copies straight into guest memory with no bounds check, so the caller has to keep at +
    // bytes.size() inside it.
    void poke(uint32_t at, std::span<const uint8_t> bytes) {
        auto memory = TRY_OR_FAIL(m_instance->get_memory("memory"));
        std::memcpy(memory.data() + at, bytes.data(), bytes.size());
    }
    int32_t call(const char* name, int32_t a) {
        auto f = TRY_OR_FAIL(m_instance->get_typed_func<int32_t(int32_t)>(name));
        return TRY_OR_FAIL(f.call(a));
    }
    int32_t call(const char* name, int32_t a, int32_t b) {
        auto f = TRY_OR_FAIL(m_instance->get_typed_func<int32_t(int32_t, int32_t)>(name));
        return TRY_OR_FAIL(f.call(a, b));
    }
    int32_t load_path(std::string_view path) {
        // The path is written without a terminating zero; the length passed with it is what ends
        // it.
        poke(2048, {reinterpret_cast<const uint8_t*>(path.data()), path.size()});
        return call("call_sound_load_file", 2048, int32_t(path.size()));
    }
    // The cast is unchecked and holds only while the state's audio object is an AudioEngine.
    audio::AudioEngine& engine() { return *static_cast<audio::AudioEngine*>(m_state->audio.get()); }

    test::TempDir m_dir;
    // The 48000 Hz rate is what the expected frame counts of the slide test are worked out from.
    test::TestAudioBackend m_backend{{48000, 2}};
    std::unique_ptr<HostState> m_state;
    std::shared_ptr<wasm::Engine> m_engine;
    std::unique_ptr<wasm::Store> m_store;
    std::optional<wasm::Instance> m_instance;
};

TEST_F(AudioRows, FreeThenLoadReusesTheSlotWithTheNextGeneration) {
    const auto wav = wav_16bit_mono({16384, -16384});
    poke(64, wav);
    // 257 is 1 << 8 | 1: slot 1 above a low byte holding generation 1. After the free, the same
    // slot comes back as 258, so the old handle no longer equals the new one.
    EXPECT_EQ(call("call_sound_load", 64, int32_t(wav.size())), 257);
    auto f = TRY_OR_FAIL(m_instance->get_typed_func<void(int32_t)>("call_sound_free"));
    ASSERT_OK(f.call(257));
    EXPECT_EQ(call("call_sound_load", 64, int32_t(wav.size())), 258);
    test::LogCapture logs;
    // A negative length, and a range that ends at 66000, beyond one 64 KiB wasm page, both give 0
    // without a log line. Ten readable bytes get as far as the WAV parser, which does log.
    EXPECT_EQ(call("call_sound_load", 64, -1), 0);
    EXPECT_EQ(call("call_sound_load", 65000, 1000), 0);
    EXPECT_EQ(logs.all(), "");
    EXPECT_EQ(call("call_sound_load", 64, 10), 0);
    EXPECT_EQ(logs.count_exact("sound_load failed: WAV too short"), 1u) << logs.all();
}

TEST_F(AudioRows, FileLoadReturnsAtOnceAndItsVoicePlaysWhileLoading) {
    test::write_text(m_dir.path() / "mods" / "default" / "beep.wav", "");
    const auto wav = wav_16bit_mono({16384});
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before the load. Opening it does not create folders, so mods/default has to exist already.
    std::ofstream(m_dir.path() / "mods" / "default" / "beep.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    const int32_t sound = load_path("beep.wav");
    EXPECT_NE(sound, 0);
    // Nothing waits for the load before this call, so the voice must start and count as playing
    // even if the samples have not arrived.
    const int32_t voice = call("call_audio_play", sound);
    EXPECT_NE(voice, 0);
    EXPECT_EQ(call("call_audio_is_playing", voice), 1);
}

TEST_F(AudioRows, PathsOutsideTheModsAndEmptyPathsGiveZero) {
    struct Case { std::string_view path; bool logged; };
    // A path that leads outside the mods gives the same message as a missing file. An empty path
    // gives 0 in silence.
    const Case cases[] = {{"/etc/passwd", true}, {"../x", true}, {"missing.wav", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test::LogCapture logs;
        EXPECT_EQ(load_path(c.path), 0);
        EXPECT_EQ(logs.count_exact("sound_load_file: not found: " + std::string(c.path)), c.logged ? 1u : 0u);
        if (!c.logged) {
            EXPECT_EQ(logs.all(), "");
        }
    }
}

// A folder or a FIFO is there: the sound gets a handle and fails in the loader, with the error
// of what it is.
TEST_F(AudioRows, AFolderOrAFifoIsASoundThatFailsInTheLoader) {
    // Both entries sit directly in mods, while beep.wav above sits in mods/default; a bare name
    // reaches either place.
    const fs::path mods = m_dir.path() / "mods";
    fs::create_directories(mods / "probe");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A loader that simply opened it would hang, and the wait below would run out.
    ASSERT_EQ(::mkfifo((mods / "pipe").c_str(), 0600), 0);
    struct Case { std::string_view path; std::string_view error; };
    const Case cases[] = {{"probe", "sound_load_file: probe: Is a directory"},
                          {"pipe", "sound_load_file: pipe: not a regular file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test::LogCapture logs;
        const int32_t sound = load_path(c.path);
        ASSERT_NE(sound, 0);
        bool failed = false;
        ASSERT_TRUE(test::wait_until(
            [&] {
                // The loader finishes on its own time, so the slot is read under the mixer's
                // mutex, and the result is noted under the same lock.
                std::lock_guard lock(engine().mixer().mutex);
                const audio::SoundSlot* slot = engine().mixer().state.sounds.get(uint32_t(sound));
                // Failure is a slot that has stopped loading and has no samples. A slot that has
                // vanished also ends the wait, but leaves failed false, so the test then fails.
                failed = slot && !slot->loading && !slot->samples;
                return !slot || !slot->loading;
            },
            "the loader's end of " + std::string(c.path)));
        EXPECT_TRUE(failed);
        // Counted as soon as the wait ends, which relies on the loader logging its error before it
        // clears loading.
        EXPECT_EQ(logs.count_exact(std::string(c.error)), 1u) << logs.all();
        EXPECT_EQ(logs.count("not found"), 0u) << logs.all();
    }
}

TEST_F(AudioRows, SlideLengthsAreOutputFramesAndNegativeMeansNone) {
    const auto wav = wav_16bit_mono({16384});
    poke(64, wav);
    const int32_t sound = call("call_sound_load", 64, int32_t(wav.size()));
    struct Case { int32_t ms; uint64_t frames; };
    // At 48000 frames a second one millisecond is 48 frames, so 1000 ms is 48000. A length of -5
    // gives 0 frames, not a huge unsigned count.
    for (Case c : {Case{-5, 0}, Case{0, 0}, Case{1, 48}, Case{1000, 48000}}) {
        SCOPED_TRACE(c.ms);
        const int32_t voice = call("call_audio_play_pan_slide", sound, c.ms);
        // Taken once the call has returned and held to the end of the round, because v points into
        // the mixer's state.
        std::lock_guard lock(engine().mixer().mutex);
        const audio::Voice* v = audio::find_voice_locked(engine().mixer().state, uint32_t(voice));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->slide_frames, c.frames);
        EXPECT_EQ(v->pan_start, -1.0f);
        EXPECT_EQ(v->pan_end, 1.0f);
    }
}

}  // namespace
}  // namespace quorvane::host
