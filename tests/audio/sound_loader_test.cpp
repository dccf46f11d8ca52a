/*
 * Runs sound loading from files and from memory against an engine opened on a test backend. A file
 * load returns a handle at once, and a loader thread later stores the samples, or their absence,
 * in the mixer's slot for that handle; the tests poll that slot under the mixer's mutex. Sounds
 * loaded from memory are decoded within the call, which returns 0 on failure. Further tests cover
 * what happens around the slots: stale handles, samples shared between loads of one file, the byte
 * budget for decoded sounds, and the joining of the loaders on release.
 */
#include "audio/sound_loader.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio/audio_engine.h"
#include "audio/audio_functions.h"
#include "core/memory_budget.h"
#include "support/test_audio_backend.h"
#include "support/test_support.h"

namespace quorvane::audio {
namespace {

using namespace std::chrono_literals;

// Builds a 44-byte header followed by the samples, with numbers stored low byte first. The RIFF
// size leaves out its own first 8 bytes, hence 36 + data_bytes.
std::vector<uint8_t> wav_16bit_mono(uint32_t rate, std::initializer_list<int16_t> samples) {
    std::vector<uint8_t> b;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); };
    auto tag = [&](const char* t) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i])); };
    const uint32_t data_bytes = uint32_t(samples.size() * 2);
    tag("RIFF"); u32(36 + data_bytes); tag("WAVE");
    // Pairs of 16-bit fields are packed into one u32, the first in the low half: 1 | 1 << 16 is
    // format 1 with one channel, and 2 | 16 << 16 is a 2-byte frame of 16 bits.
    tag("fmt "); u32(16); u32(1 | 1 << 16); u32(rate); u32(rate * 2); u32(2 | 16 << 16);
    tag("data"); u32(data_bytes);
    for (int16_t s : samples) { b.push_back(uint8_t(s)); b.push_back(uint8_t(uint16_t(s) >> 8)); }
    return b;
}

void write_bytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before a loader opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class SoundLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto output = open_audio_output(m_backend.opener());
        ASSERT_TRUE(output);
        m_engine.reset(static_cast<AudioEngine*>(output.release()));
    }
    // The slot once its loader stored a result, or nothing after 10 s.
    std::optional<SoundSlot> wait_loaded(uint32_t handle) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock is held for one look at the slot and released before the sleep, since a
                // loader needs the same mutex to store its result.
                std::lock_guard lock(m_engine->mixer().mutex);
                const SoundSlot* slot = m_engine->mixer().state.sounds.get(handle);
                if (!slot) return std::nullopt;
                // Returns a copy taken under the lock. The copy shares ownership of the samples,
                // so a test that measures the budget has to drop it before they are given back.
                if (!slot->loading) return *slot;
            }
            std::this_thread::sleep_for(1ms);
        }
        // Marks the test as failed here, because the empty result alone could also mean that the
        // handle has no slot.
        ADD_FAILURE() << "sound " << handle << " still loading";
        return std::nullopt;
    }

    // Members are destroyed in reverse order: the engine goes before the backend it was opened on.
    // The backend runs at 48000 Hz with 2 channels, so files at 48000 Hz are not resampled.
    test::TestAudioBackend m_backend{{48000, 2}};
    std::unique_ptr<AudioEngine> m_engine;
    test::TempDir m_dir;
};

TEST_F(SoundLoaderTest, FileLoadsInTheBackgroundAndItsVoicePlaysMeanwhile) {
    test::LogCapture logs;
    write_bytes(m_dir.path() / "beep.wav", wav_16bit_mono(48000, {16384, -16384, 8192}));
    const int32_t sound = sound_load_file(m_engine.get(), m_dir.path() / "beep.wav", "beep.wav");
    // A handle is slot << 8 | generation, so the first load gives 1 << 8 | 1 = 257.
    ASSERT_EQ(sound, 257);
    // The voice is started without waiting for the decode. The pan of -1 puts the sound in the
    // left channel, which is why the right one renders as 0.
    const int32_t voice = audio_play(m_engine.get(), sound, 1.0f, -1.0f, 0);
    EXPECT_EQ(audio_is_playing(m_engine.get(), voice), 1);
    auto slot = wait_loaded(uint32_t(sound));
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot->samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
    // Three mono samples make three stereo frames, 6 floats. Rendering starts after the load, and
    // the voice still begins at the first sample.
    std::vector<float> out(6);
    ASSERT_TRUE(m_backend.render(out));
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, -0.5f, 0.0f, 0.25f, 0.0f}));
    EXPECT_EQ(logs.count("sound_load_file"), 0u);
}

TEST_F(SoundLoaderTest, UnreadableFilesBecomeFailedSoundsAndTheLoaderGoesOn) {
    std::filesystem::create_directory(m_dir.path() / "folder.wav");
    // Opening a pipe for reading blocks until a writer appears, and none does here, so a loader
    // that simply opened it would hang.
    ASSERT_EQ(mkfifo((m_dir.path() / "pipe.wav").c_str(), 0600), 0);
    write_bytes(m_dir.path() / "bad.wav", {'R', 'I', 'F', 'F'});
    write_bytes(m_dir.path() / "gone.wav", wav_16bit_mono(48000, {1}));
    std::filesystem::remove(m_dir.path() / "gone.wav");
    write_bytes(m_dir.path() / "good.wav", wav_16bit_mono(48000, {16384}));
    // 3 * 48000 / 192000 = 0.75 is floored to no samples, which counts as a failure.
    write_bytes(m_dir.path() / "short.wav", wav_16bit_mono(192000, {1, 2, 3}));
    write_bytes(m_dir.path() / "bad.mp3", {'I', 'D', '3'});

    // A decode error is put under the file's name, with the library's cause beneath it.
    struct Case { const char* name; const char* log; bool whole = true; };
    const Case cases[] = {
        {"folder.wav", "sound_load_file: folder.wav: Is a directory"},
        {"pipe.wav", "sound_load_file: pipe.wav: not a regular file"},
        {"bad.wav", "sound_load_file: bad.wav: WAV too short"},
        {"gone.wav", "sound_load_file: gone.wav: No such file or directory"},
        {"short.wav", "sound_load_file: short.wav: 3 sample frames at 192000 Hz make no sample at the output rate of "
                      "48000 Hz"},
        {"bad.mp3", "sound_load_file: bad.mp3: probe MP3: ", false},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t sound = sound_load_file(m_engine.get(), m_dir.path() / c.name, c.name);
        // The handle is valid even though the load will fail; the failure shows later, as a slot
        // that is no longer loading and has no samples.
        ASSERT_NE(sound, 0);
        const int32_t voice = audio_play(m_engine.get(), sound, 1.0f, 0.0f, 1);
        auto slot = wait_loaded(uint32_t(sound));
        ASSERT_TRUE(slot);
        EXPECT_FALSE(slot->samples);
        if (c.whole) {
            EXPECT_EQ(logs.count_exact(c.log), 1u) << logs.all();
        } else {
            // The end of this line is the MP3 library's own text, so the test matches the known
            // prefix and then checks that something follows it.
            const auto lines = logs.matching(c.log);
            ASSERT_EQ(lines.size(), 1u) << logs.all();
            EXPECT_FALSE(lines[0].ends_with(c.log)) << lines[0];
        }
        std::vector<float> out(4);
        // One rendered block has to be enough to end a voice whose sound failed.
        ASSERT_TRUE(m_backend.render(out));
        EXPECT_EQ(audio_is_playing(m_engine.get(), voice), 0);
    }
    // Loading still works after the six failures above.
    const int32_t good = sound_load_file(m_engine.get(), m_dir.path() / "good.wav", "good.wav");
    auto slot = wait_loaded(uint32_t(good));
    ASSERT_TRUE(slot && slot->samples);
    EXPECT_EQ(*slot->samples, std::vector<float>{0.5f});
}

TEST_F(SoundLoaderTest, FreedSoundsSlotIsNotOverwrittenByALateResult) {
    // A big file keeps a loader busy while the guest frees the sound and reuses its slot.
    std::vector<int16_t> many(2'000'000, 1000);
    std::vector<uint8_t> wav = wav_16bit_mono(24000, {});
    wav.resize(44);
    const uint32_t data_bytes = uint32_t(many.size() * 2);
    // Writes the real data size over the 0 at offset 40. The RIFF size at offset 4 is left as it
    // was for an empty file.
    for (int i = 0; i < 4; ++i) wav[40 + i] = uint8_t(data_bytes >> (8 * i));
    // Copies the samples as they lie in memory, which matches the file format on a little-endian
    // host.
    wav.insert(wav.end(), reinterpret_cast<const uint8_t*>(many.data()),
               reinterpret_cast<const uint8_t*>(many.data()) + data_bytes);
    write_bytes(m_dir.path() / "big.wav", wav);

    // The profile line comes after the decode and before the store: once it is out, releasing
    // the engine (which joins the loaders) waits for the store.
    ASSERT_EQ(setenv("QUORVANE_PROFILE_ASSETS", "1", 1), 0);
    test::LogCapture logs;
    const int32_t first = sound_load_file(m_engine.get(), m_dir.path() / "big.wav", "big.wav");
    sound_free(m_engine.get(), first);
    const std::vector<uint8_t> small = wav_16bit_mono(48000, {-16384});
    const int32_t reused = sound_load(m_engine.get(), std::span<const uint8_t>(small), 0, int32_t(small.size()));
    EXPECT_EQ(reused, first + 1);  // same slot, next generation
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // 2,000,000 samples at 24000 Hz become 4,000,000 at 48000 Hz.
    while (logs.count("asset_profile sound path=big.wav samples=4000000") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Unset before the assertion, so that a failure there does not leave the variable set for
    // later tests.
    unsetenv("QUORVANE_PROFILE_ASSETS");
    ASSERT_EQ(logs.count("asset_profile sound path=big.wav samples=4000000"), 1u) << logs.all();
    // Keeps the mixer alive past the engine. After reset() has joined the loaders, no thread of
    // theirs can touch the slots, so they are read without the mutex.
    auto mixer = m_engine->shared_mixer();
    m_engine.reset();
    const SoundSlot* slot = mixer->state.sounds.get(uint32_t(reused));
    ASSERT_TRUE(slot && slot->samples);
    EXPECT_EQ(*slot->samples, std::vector<float>{-0.5f});
    EXPECT_FALSE(slot->loading);
    EXPECT_FALSE(mixer->state.sounds.get(uint32_t(first)));
}

TEST_F(SoundLoaderTest, ProfileLineIsWrittenWhenTheVariableIsSetEvenEmpty) {
    write_bytes(m_dir.path() / "p.wav", wav_16bit_mono(48000, {1, 2, 3, 4}));
    ASSERT_EQ(setenv("QUORVANE_PROFILE_ASSETS", "", 1), 0);
    test::LogCapture logs;
    const int32_t sound = sound_load_file(m_engine.get(), m_dir.path() / "p.wav", "sfx/p.wav");
    ASSERT_TRUE(wait_loaded(uint32_t(sound)));
    unsetenv("QUORVANE_PROFILE_ASSETS");
    // 4 samples of 4 bytes make pcm_bytes=16. The time varies, so the match stops before its
    // value. The path is the name passed to the call, not the place on disk.
    auto lines = logs.matching("asset_profile sound path=sfx/p.wav samples=4 pcm_bytes=16 load_ms=");
    EXPECT_EQ(lines.size(), 1u) << logs.all();
}

TEST_F(SoundLoaderTest, LoadsOfOneFileShareItsSamplesAndAChangedFileLoadsAfresh) {
    const std::filesystem::path file = m_dir.path() / "beep.wav";
    write_bytes(file, wav_16bit_mono(48000, {16384, -16384, 8192}));
    core::ByteBudget& budget = core::sound_budget();
    // The budget is shared by the whole process, so the checks below compare against what was held
    // at the start.
    const uint64_t before = budget.held();
    // Back to back: the second joins the first's decode, or takes its samples when it is done.
    const int32_t first = sound_load_file(m_engine.get(), file, "beep.wav");
    // The other spelling of the name does not matter: sharing goes by the file itself.
    const int32_t second = sound_load_file(m_engine.get(), file, "sfx/../beep.wav");
    auto a = wait_loaded(uint32_t(first));
    auto b = wait_loaded(uint32_t(second));
    ASSERT_TRUE(a && a->samples && b && b->samples);
    EXPECT_NE(first, second);
    EXPECT_EQ(a->samples.get(), b->samples.get());
    // Two sounds, but the 3 floats are counted once: 12 bytes.
    EXPECT_EQ(budget.held() - before, 3 * sizeof(float));
    const int32_t third = sound_load_file(m_engine.get(), file, "beep.wav");
    auto c = wait_loaded(uint32_t(third));
    ASSERT_TRUE(c && c->samples);
    EXPECT_EQ(c->samples.get(), a->samples.get()) << "a later load takes the live samples";

    write_bytes(file, wav_16bit_mono(48000, {16384}));
    const int32_t changed = sound_load_file(m_engine.get(), file, "beep.wav");
    auto d = wait_loaded(uint32_t(changed));
    ASSERT_TRUE(d && d->samples);
    EXPECT_EQ(*d->samples, std::vector<float>{0.5f});
    // The 3 old samples are still held by three sounds, and the changed file adds 1.
    EXPECT_EQ(budget.held() - before, 4 * sizeof(float));

    // These copies own the samples too; left alive, they would keep the budget from falling when
    // the sounds are freed.
    a.reset(), b.reset(), c.reset(), d.reset();
    for (int32_t sound : {first, second, third}) sound_free(m_engine.get(), sound);
    EXPECT_EQ(budget.held() - before, sizeof(float)) << "the last sound of a file gives its samples back";
    sound_free(m_engine.get(), changed);
    EXPECT_EQ(budget.held(), before);
}

TEST_F(SoundLoaderTest, SoundsPastTheBudgetFailWithOneWarningAFrame) {
    write_bytes(m_dir.path() / "beep.wav", wav_16bit_mono(48000, {16384, -16384, 8192}));
    write_bytes(m_dir.path() / "one.wav", wav_16bit_mono(48000, {16384}));
    const std::vector<uint8_t> small = wav_16bit_mono(48000, {1, 2});
    core::ByteBudget& budget = core::sound_budget();
    // Room for one sample of the three.
    auto taken = budget.reserve(budget.limit() - budget.held() - 4);
    // The reservation has to stay alive through the test, as it leaves just 4 bytes, one float,
    // for the sounds.
    ASSERT_TRUE(taken);
    test::LogCapture logs;
    const int32_t refused = sound_load_file(m_engine.get(), m_dir.path() / "beep.wav", "beep.wav");
    ASSERT_NE(refused, 0);
    auto slot = wait_loaded(uint32_t(refused));
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->samples) << "a failed sound";
    // Two samples need 8 bytes. A load from memory reports the refusal at once by returning 0,
    // where the file load gave a handle first.
    EXPECT_EQ(sound_load(m_engine.get(), std::span<const uint8_t>(small), 0, int32_t(small.size())), 0);
    // Exactly 4 bytes are needed and 4 are left: reaching the limit is allowed, and the refused
    // loads kept nothing reserved.
    const int32_t fits = sound_load_file(m_engine.get(), m_dir.path() / "one.wav", "one.wav");
    auto fitted = wait_loaded(uint32_t(fits));
    ASSERT_TRUE(fitted && fitted->samples);
    EXPECT_TRUE(logs.messages({.level = log::Level::Warn}).empty()) << "said once a frame, by the frame thread";
    // The first call writes the gathered warning; the second must add none.
    check_audio_output(m_engine.get());
    check_audio_output(m_engine.get());
    const auto warnings = logs.messages({.level = log::Level::Warn});
    ASSERT_EQ(warnings.size(), 1u) << logs.all();
    // The figures belong to the first refusal: 3 floats are 12 bytes, and limit - 4 was held
    // before one.wav came in. The one more refused is the load from memory.
    EXPECT_EQ(warnings[0], fmt::format("sound_load_file: beep.wav refused: decoded sounds hold {} bytes, and 12 more "
                                       "would pass the limit of {} (and 1 more refused since the last frame)",
                                       budget.limit() - 4, budget.limit()));
    EXPECT_TRUE(logs.messages({.level = log::Level::Error}).empty()) << logs.all();
}

TEST(SoundLoaders, ReleaseEndsBothWaitingLoaders) {
    test::TestAudioBackend backend({48000, 2});
    auto output = open_audio_output(backend.opener());
    ASSERT_TRUE(output);
    EXPECT_EQ(static_cast<AudioEngine*>(output.get())->channels(), 2);
    output.reset();  // joins both loaders; a hang here fails the test by its time-out
    EXPECT_FALSE(backend.device_open());
}

TEST(SoundLoaders, HandleOfThe256thLoadRetiresTheSlot) {
    test::TestAudioBackend backend({48000, 2});
    auto output = open_audio_output(backend.opener());
    ASSERT_TRUE(output);
    const std::vector<uint8_t> wav = wav_16bit_mono(48000, {1});
    const std::span<const uint8_t> memory(wav);
    int32_t handle = sound_load(output.get(), memory, 0, int32_t(wav.size()));
    EXPECT_EQ(handle, 257);
    sound_free(output.get(), handle);
    EXPECT_EQ(sound_load(output.get(), memory, 0, int32_t(wav.size())), 258);
    // On entry the live handle is 256 + generation. Freeing it and loading again reuses slot 1
    // with the next generation, up to 255, the highest that fits in the low 8 bits.
    for (int generation = 2; generation < 255; ++generation) {
        sound_free(output.get(), 256 + generation);
        ASSERT_EQ(sound_load(output.get(), memory, 0, int32_t(wav.size())), 256 + generation + 1);
    }
    sound_free(output.get(), 256 + 255);
    // The 255 generations of slot 1 are used up, so this load moves to slot 2 and starts at
    // generation 1: 513.
    EXPECT_EQ(sound_load(output.get(), memory, 0, int32_t(wav.size())), (2 << 8) | 1);
    // An offset below zero and a length one byte past the end are both refused with 0.
    EXPECT_EQ(sound_load(output.get(), memory, -1, 4), 0);
    EXPECT_EQ(sound_load(output.get(), memory, 0, int32_t(wav.size()) + 1), 0);
}

}  // namespace
}  // namespace quorvane::audio
