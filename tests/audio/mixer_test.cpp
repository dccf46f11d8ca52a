/*
 * Checks the mixer sample by sample, with the test itself asking for each buffer in place of a
 * sound device. Sounds are put straight into the mixer's state, voices are started and changed
 * through the audio_ functions, and render() then moves every voice on by the frames asked for.
 * Test and mixer share that state under one mutex, so the helpers lock it briefly and release it
 * before any other call. Many comparisons are exact to the bit, so the expected values are worked
 * out in float as well.
 */
#include "audio/mixer.h"

#include <bit>
#include <cmath>

#include "audio/audio_engine.h"
#include "audio/audio_functions.h"
#include "support/test_audio_backend.h"
#include "support/test_support.h"

namespace quorvane::audio {
namespace {

// An engine on the test backend: the test plays the device thread.
class MixerTest : public ::testing::Test {
protected:
    void open(DeviceFormat format = {48000, 2}) {
        m_output.reset();  // its device points at the backend
        m_backend = std::make_unique<test::TestAudioBackend>(format);
        auto output = open_audio_output(m_backend->opener());
        ASSERT_TRUE(output);
        // The downcast gives the tests mixer() and channels(), which they need beyond the
        // AudioOutput interface; release() passes ownership on to m_output.
        m_output.reset(static_cast<AudioEngine*>(output.release()));
    }
    void SetUp() override { open(); }

    // Empty samples mean two things: with loading set, a sound still on its way, and without it,
    // one whose load failed.
    uint32_t add_sound(std::vector<float> samples, bool loading = false) {
        std::lock_guard lock(m_output->mixer().mutex);
        return m_output->mixer().state.sounds.insert(SoundSlot{std::make_shared<const std::vector<float>>(std::move(samples)), loading});
    }
    std::vector<float> render(size_t frames) {
        // The filler is a value no test expects, so a sample the mixer failed to write shows up.
        std::vector<float> out(frames * m_output->channels(), -9.0f);
        EXPECT_TRUE(m_backend->render(out));
        return out;
    }
    Voice voice(uint32_t handle) {
        std::lock_guard lock(m_output->mixer().mutex);
        Voice* v = find_voice_locked(m_output->mixer().state, handle);
        EXPECT_TRUE(v) << handle;
        // Hands out a copy, so the fields can be read after the lock is gone. An unknown handle
        // fails the test and gives a default voice instead of a null access.
        return v ? *v : Voice{};
    }
    size_t voice_count() {
        std::lock_guard lock(m_output->mixer().mutex);
        return m_output->mixer().state.voices.size();
    }
    AudioOutput* out() { return m_output.get(); }

    std::unique_ptr<test::TestAudioBackend> m_backend;
    std::unique_ptr<AudioEngine> m_output;
};

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
// The gain of each side at pan 0, the cosine of a quarter of pi as a float.
constexpr float centre = 0.70710677f;

TEST_F(MixerTest, FirstSoundAndVoiceHandlesAre257) {
    const uint32_t sound = add_sound({0.5f});
    EXPECT_EQ(sound, 257u);
    // Sounds and voices are numbered apart, so both can be 257 at once. With one of each, passing
    // the wrong kind of handle can go unnoticed.
    EXPECT_EQ(audio_play(out(), int32_t(sound), 1.0f, 0.0f, 0), 257);
}

TEST_F(MixerTest, BufferIsSilentWhileTheLockIsHeld) {
    const uint32_t sound = add_sound(std::vector<float>(64, 0.5f));
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, 0.0f, 0);
    std::vector<float> buffer(32, -9.0f);
    {
        std::lock_guard lock(m_output->mixer().mutex);
        // The render call happens on the thread that holds the lock, so a mixer that waited for it
        // would hang here. It must give up at once and still fill the buffer.
        EXPECT_TRUE(m_backend->render(buffer));
    }
    // Comparing bits also rules out negative zero.
    for (float s : buffer) EXPECT_EQ(bits(s), 0u);
    // A skipped buffer does not use up any of the sound.
    EXPECT_EQ(voice(uint32_t(v)).frames_played, 0u);
}

TEST_F(MixerTest, VoiceOnALoadingSoundWaitsThenPlaysFromTheStart) {
    const uint32_t sound = add_sound({}, /*loading=*/true);
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, 0.0f, 0);
    ASSERT_NE(v, 0);
    for (float s : render(16)) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(voice(uint32_t(v)).position, 0.0);
    EXPECT_EQ(voice(uint32_t(v)).frames_played, 0u);
    EXPECT_EQ(audio_is_playing(out(), v), 1);
    {
        // Samples and flag change under one lock, so the mixer sees either a waiting sound or a
        // complete one. Seeing the flag cleared while the samples are still empty would end the
        // voice as failed.
        std::lock_guard lock(m_output->mixer().mutex);
        auto* slot = m_output->mixer().state.sounds.get_mut(sound);
        slot->samples = std::make_shared<const std::vector<float>>(std::vector<float>{1.0f, 0.5f});
        slot->loading = false;
    }
    auto buffer = render(2);
    // Stereo samples alternate, so indexes 0 and 2 are the left side of the first two frames.
    EXPECT_EQ(buffer[0], 1.0f * centre);
    EXPECT_EQ(buffer[2], 0.5f * centre);
}

TEST_F(MixerTest, FailedSoundsVoiceGoesAtTheNextBuffer) {
    const uint32_t sound = add_sound({}, /*loading=*/false);
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, 0.0f, 0);
    ASSERT_NE(v, 0);
    // The play is accepted and counts as playing until a buffer looks at the sound.
    EXPECT_EQ(audio_is_playing(out(), v), 1);
    render(4);
    EXPECT_EQ(audio_is_playing(out(), v), 0);
    EXPECT_EQ(voice_count(), 0u);
}

TEST_F(MixerTest, NonLoopingVoiceGivesExactlyItsFrames) {
    const uint32_t sound = add_sound({0.25f, 0.5f, 0.75f});
    // Pan -1 gives the left side a gain of exactly 1 and the right side 0, so the sound's own
    // values can be compared.
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, -1.0f, 0);
    // The first buffer mixes all three frames; the voice is found at its end only by the next.
    auto first = render(3);
    EXPECT_EQ(first, (std::vector<float>{0.25f, 0.0f, 0.5f, 0.0f, 0.75f, 0.0f}));
    EXPECT_EQ(audio_is_playing(out(), v), 1);
    auto second = render(4);
    for (float s : second) EXPECT_EQ(bits(s), 0u);
    EXPECT_EQ(audio_is_playing(out(), v), 0);
}

TEST_F(MixerTest, LoopsWrapOnceAtRateOneAndAtOneAndAHalf) {
    const uint32_t sound = add_sound({1.0f, 2.0f, 3.0f});
    struct Case { float pitch; std::vector<float> left; };
    const Case cases[] = {{1.0f, {1, 2, 3, 1, 2, 3, 1}},
                          // positions 0, 1.5, 3 -> 0, 4.5 -> 1.5, 3 -> 0, 1.5
                          {1.5f, {1, 2, 1, 2, 1, 2, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pitch);
        const int32_t v = audio_play(out(), int32_t(sound), 1.0f, -1.0f, 1);
        audio_set_pitch(out(), v, c.pitch);
        auto buffer = render(c.left.size());
        // Position 1.5 gives 2, the sample at index 1; blending it with its neighbour would give
        // 2.5.
        for (size_t f = 0; f < c.left.size(); ++f) EXPECT_EQ(buffer[f * 2], c.left[f]) << f;
        // A loop left running would add its samples to the next case.
        audio_stop(out(), int32_t(sound));
    }
}

TEST_F(MixerTest, LoopFasterThanItsSoundEnds) {
    const uint32_t sound = add_sound({1.0f});
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, -1.0f, 1);
    audio_set_pitch(out(), v, 4.0f);
    auto buffer = render(3);
    EXPECT_EQ(buffer[0], 1.0f);  // position 0; then 4, minus 1 is 3: still past the end
    EXPECT_EQ(buffer[2], 0.0f);
    // The later frames of the same buffer already met the end, so no second render is needed.
    EXPECT_EQ(audio_is_playing(out(), v), 0);
}

TEST_F(MixerTest, PansOnStereoMonoAndSixChannels) {
    struct Case { uint16_t channels; float pan; std::vector<float> frame; };
    // Pan maps to an angle of (pan + 1) times a quarter of pi, with the cosine for left and the
    // sine for right. Mono is the sum of both times centre: about 1 at pan 0 and 0.707 at either
    // edge. With six channels the first two carry the sound and the others stay silent.
    const Case cases[] = {
        {2, -1.0f, {1.0f, std::sin(0.0f)}},
        {2, 0.0f, {centre, centre}},
        {2, 1.0f, {std::cos(2 * 0.7853982f), std::sin(2 * 0.7853982f)}},
        {1, -1.0f, {(1.0f + 0.0f) * centre}},
        {1, 1.0f, {(std::cos(2 * 0.7853982f) + std::sin(2 * 0.7853982f)) * centre}},
        {1, 0.0f, {(std::cos(0.7853982f) + std::sin(0.7853982f)) * centre}},
        {6, 0.0f, {centre, centre, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, pan " << c.pan);
        // A new engine starts without sounds, so each case has to add its own.
        open({48000, c.channels});
        const uint32_t sound = add_sound({1.0f});
        ASSERT_NE(audio_play(out(), int32_t(sound), 1.0f, c.pan, 0), 0);
        auto buffer = render(1);
        ASSERT_EQ(buffer.size(), c.frame.size());
        for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(bits(buffer[i]), bits(c.frame[i])) << i << ": " << buffer[i];
    }
    open({48000, 1});
    const uint32_t sound = add_sound({1.0f});
    audio_play(out(), int32_t(sound), 1.0f, 0.0f, 0);
    EXPECT_NEAR(render(1)[0], 1.0f, 1e-6f);
    // The voice before this one has used up its single frame and adds nothing to the next buffer.
    audio_play(out(), int32_t(sound), 1.0f, 1.0f, 0);
    EXPECT_NEAR(render(1)[0], centre, 1e-6f);
}

TEST_F(MixerTest, PanSlidesOverOutputFrames) {
    // 1 ms at 48 kHz is 48 frames.
    const uint32_t sound = add_sound(std::vector<float>(200, 1.0f));
    // A slide of 0 ms is at its end pan from the first frame.
    const int32_t instant = audio_play_pan_slide(out(), int32_t(sound), 1.0f, -1.0f, 1.0f, 0, 0);
    auto now = render(1);
    EXPECT_EQ(now[0], std::cos(2 * 0.7853982f));
    EXPECT_EQ(now[1], std::sin(2 * 0.7853982f));
    audio_stop(out(), int32_t(sound));
    ASSERT_EQ(audio_is_playing(out(), instant), 0);

    const int32_t v = audio_play_pan_slide(out(), int32_t(sound), 1.0f, -1.0f, 1.0f, 1, 0);
    EXPECT_EQ(voice(uint32_t(v)).slide_frames, 48u);
    audio_set_pitch(out(), v, 2.0f);  // the slide follows output frames, not the sound's
    // At rate 2 these 60 frames use 120 of the 200 samples, so the voice lasts. A slide that
    // followed the sound's frames would be over by output frame 24 instead of 48.
    auto buffer = render(60);
    for (size_t f : {size_t(0), size_t(24), size_t(47), size_t(48), size_t(59)}) {
        SCOPED_TRACE(f);
        // Frame 24 is halfway, at pan 0, and from frame 48 on the end pan holds. The samples are
        // all 1, so the buffer contains the bare gains.
        const float progress = std::min(1.0f, float(f) / 48.0f);
        const float pan = -1.0f + progress * (1.0f - -1.0f);
        const float angle = (pan + 1.0f) * 0.7853982f;
        EXPECT_EQ(bits(buffer[f * 2]), bits(std::cos(angle)));
        EXPECT_EQ(bits(buffer[f * 2 + 1]), bits(std::sin(angle)));
    }
}

// The gains a sliding voice should have at an output frame, by the C library.
std::pair<float, float> library_gains(const Voice& v, uint64_t frame) {
    const float progress = std::min(1.0f, float(frame) / float(v.slide_frames));
    const float pan = v.pan_start + progress * (v.pan_end - v.pan_start);
    const float angle = (std::clamp(pan, -1.0f, 1.0f) + 1.0f) * 0.7853982f;
    return {std::cos(angle), std::sin(angle)};
}

// For two floats of the same sign, the difference of their bit patterns counts the representable
// steps between them: 0 is equal, 1 is a direct neighbour.
int ulps_apart(float a, float b) { return std::abs(int(bits(a)) - int(bits(b))); }

TEST_F(MixerTest, SlidingGainsStayWithinOneUlpOfTheLibraryEveryFrame) {
    const uint32_t sound = add_sound(std::vector<float>(1000, 1.0f));
    struct Case { const char* name; float from, to; uint64_t first_frame; };
    const Case cases[] = {
        {"left to right from the start", -1.0f, 1.0f, 0},
        {"right to left from the start", 1.0f, -1.0f, 0},
        // Past 2^24 a frame count is no longer exact as a float: the count must round as before.
        {"across the exact float counts", -0.5f, 0.75f, (uint64_t{1} << 24) - 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t v = audio_play_pan_slide(out(), int32_t(sound), 1.0f, c.from, c.to, 2000, 1);
        ASSERT_NE(v, 0);
        {
            std::lock_guard lock(m_output->mixer().mutex);
            Voice* voice = find_voice_locked(m_output->mixer().state, uint32_t(v));
            // Sets the counter by hand to skip rendering some 16 million frames. The slide is made
            // twice as long as that, so it is about halfway and still moving while the count
            // passes 2^24, 1000 frames in.
            voice->frames_played = c.first_frame;
            if (c.first_frame != 0) voice->slide_frames = c.first_frame * 2;
        }
        // Taken after the block above, because voice() locks the same mutex itself.
        const Voice start = voice(uint32_t(v));
        uint64_t frame = start.frames_played, exact = 0, frames = 0;
        // Buffers of uneven lengths, so the gain blocks straddle them.
        for (size_t length : {size_t(1), size_t(63), size_t(65), size_t(997), size_t(4801)}) {
            const auto buffer = render(length);
            for (size_t f = 0; f < length; ++f, ++frame) {
                const auto [left, right] = library_gains(start, frame);
                ASSERT_LE(ulps_apart(buffer[2 * f], left), 1) << "frame " << frame;
                ASSERT_LE(ulps_apart(buffer[2 * f + 1], right), 1) << "frame " << frame;
                exact += (buffer[2 * f] == left) + (buffer[2 * f + 1] == right);
                frames += 1;
            }
        }
        // The buffers add up to 5927 frames, or 11854 gains with two sides each, of which at most
        // 118 may differ from the library.
        EXPECT_GE(double(exact), 0.99 * 2 * double(frames));
        audio_stop(out(), int32_t(sound));
        // A voice left over would be added to the next case's gains.
        ASSERT_EQ(voice_count(), 0u);
    }
}

TEST_F(MixerTest, MasterZeroSilencesButVoicesAdvance) {
    const uint32_t sound = add_sound(std::vector<float>(100, 1.0f));
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, 0.0f, 0);
    audio_master_volume(out(), 0.0f);
    for (float s : render(10)) EXPECT_EQ(s, 0.0f);
    // frames_played counts output frames and position counts the sound's own; at rate 1 both reach
    // 10.
    EXPECT_EQ(voice(uint32_t(v)).frames_played, 10u);
    EXPECT_EQ(voice(uint32_t(v)).position, 10.0);
}

TEST_F(MixerTest, RemovingAMiddleVoiceKeepsTheMovedVoicesHandle) {
    const uint32_t a = add_sound({0.1f, 0.1f});
    const uint32_t b = add_sound({0.2f, 0.2f});
    const uint32_t c = add_sound({0.4f, 0.4f});
    audio_play(out(), int32_t(a), 1.0f, -1.0f, 1);
    audio_play(out(), int32_t(b), 1.0f, -1.0f, 1);
    const int32_t last = audio_play(out(), int32_t(c), 1.0f, -1.0f, 1);
    // Taking out the middle voice may shift the last one in the list. Its handle must still reach
    // it, so the pause below has to hit c and leave a alone.
    audio_stop(out(), int32_t(b));
    audio_pause(out(), last);
    EXPECT_EQ(audio_is_playing(out(), last), 0);
    // A paused voice reports as not playing but is still there with its sound.
    EXPECT_TRUE(voice(uint32_t(last)).paused);
    EXPECT_EQ(voice(uint32_t(last)).sound_handle, c);
    EXPECT_EQ(render(1)[0], 0.1f);
    audio_resume(out(), last);
    // The same float sum as the mixer's, starting from a, so the comparison can be exact.
    EXPECT_EQ(render(1)[0], 0.1f + 0.4f);
}

TEST_F(MixerTest, StreamErrorLogsOnceAndPlayStillGivesHandles) {
    test::LogCapture logs;
    const uint32_t sound = add_sound({0.5f});
    m_backend->fail_stream("device unplugged");
    check_audio_output(out());
    check_audio_output(out());
    // The second check finds nothing new to report, so a failed stream does not fill the log.
    EXPECT_EQ(logs.count_exact("audio stream error: device unplugged"), 1u);
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, 0.0f, 0);
    EXPECT_NE(v, 0);
    // The answer comes from the mixer's state, and no buffer has been asked for that could end the
    // voice.
    EXPECT_EQ(audio_is_playing(out(), v), 1);
}

TEST_F(MixerTest, VolumeIsUnclampedAndNonFiniteInputsAreTamed) {
    const uint32_t sound = add_sound(std::vector<float>(8, 0.5f));
    const int32_t v = audio_play(out(), int32_t(sound), 1.0f, -1.0f, 1);
    audio_set_volume(out(), int32_t(sound), 2.0f);
    // Setting the volume by the sound's handle reaches the voice already playing: 0.5 times 2 is
    // 1.
    EXPECT_EQ(render(1)[0], 1.0f);

    struct Case { const char* name; float vol, pan, pitch; float want_volume, want_pan, want_rate; };
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // Volume passes through unchanged while finite, even if negative, and otherwise becomes 0. Pan
    // is held to -1 to 1 and rate to 0.1 to 4, so infinities land on the nearest bound; NaN has
    // none and becomes pan 0 and rate 1.
    const Case cases[] = {
        {"in range", 0.5f, 0.25f, 2.0f, 0.5f, 0.25f, 2.0f},
        {"clamped", -3.0f, 3.0f, 10.0f, -3.0f, 1.0f, 4.0f},
        {"clamped low", 7.0f, -7.0f, 0.0f, 7.0f, -1.0f, 0.1f},
        {"NaN", nan, nan, nan, 0.0f, 0.0f, 1.0f},
        {"infinite", inf, -inf, inf, 0.0f, -1.0f, 4.0f},
        {"minus infinite", -inf, inf, -inf, 0.0f, 1.0f, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t h = audio_play(out(), int32_t(sound), c.vol, c.pan, 0);
        audio_set_pitch(out(), h, c.pitch);
        const Voice got = voice(uint32_t(h));
        EXPECT_EQ(got.volume, c.want_volume);
        EXPECT_EQ(got.pan_start, c.want_pan);
        EXPECT_EQ(got.pan_end, c.want_pan);
        EXPECT_EQ(got.rate, c.want_rate);
    }
    audio_master_volume(out(), 0.5f);
    audio_master_volume(out(), nan);
    // Clamped to 1, which also shows that the NaN before it did not stick.
    audio_master_volume(out(), 2.0f);
    {
        std::lock_guard lock(m_output->mixer().mutex);
        EXPECT_EQ(m_output->mixer().state.master_volume, 1.0f);
    }
    audio_master_volume(out(), -1.0f);
    {
        std::lock_guard lock(m_output->mixer().mutex);
        EXPECT_EQ(m_output->mixer().state.master_volume, 0.0f);
    }
    (void)v;
}

TEST_F(MixerTest, VoicesStopAtTheLimit) {
    const uint32_t sound = add_sound({0.5f});
    // Looping voices, and no render in between, so none can end and free its place while the limit
    // is being reached.
    for (size_t i = 0; i < max_voices; ++i) ASSERT_NE(audio_play(out(), int32_t(sound), 1.0f, 0.0f, 1), 0) << i;
    // One more is refused with 0, the value that is never a handle.
    EXPECT_EQ(audio_play(out(), int32_t(sound), 1.0f, 0.0f, 1), 0);
}

TEST(AudioFunctions, WithoutADeviceEverythingAnswersZero) {
    test::TestAudioBackend backend({48000, 2});
    // A refused device gives no output, and the calls below pass null in its place.
    EXPECT_FALSE(open_audio_output(backend.opener(/*refuse=*/true)));
    const std::vector<uint8_t> memory(64, 0);
    EXPECT_EQ(sound_load(nullptr, std::span<const uint8_t>(memory), 0, 64), 0);
    EXPECT_EQ(sound_load_file(nullptr, "/etc/hostname", "x.wav"), 0);
    EXPECT_EQ(audio_play(nullptr, 257, 1.0f, 0.0f, 0), 0);
    EXPECT_EQ(audio_play_pan_slide(nullptr, 257, 1.0f, 0.0f, 1.0f, 10, 0), 0);
    EXPECT_EQ(audio_is_playing(nullptr, 257), 0);
    // From here on the calls return nothing to compare; the test passes if each one accepts null
    // and returns.
    sound_free(nullptr, 257);
    audio_stop(nullptr, 257);
    audio_set_volume(nullptr, 257, 1.0f);
    audio_pause(nullptr, 257);
    audio_resume(nullptr, 257);
    audio_set_pitch(nullptr, 257, 1.0f);
    audio_master_volume(nullptr, 1.0f);
    check_audio_output(nullptr);
}

}  // namespace
}  // namespace quorvane::audio
