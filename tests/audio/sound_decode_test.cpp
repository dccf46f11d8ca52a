#include "audio/sound_decode.h"

#include <cstring>
#include <memory>

#include "support/test_support.h"

namespace quorvane::audio {
namespace {

std::vector<uint8_t> fixture_bytes(std::string_view name) {
    auto bytes = test::read_bytes(test::fixture_source(std::string("audio/") + std::string(name)));
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

std::string error_of(const Result<std::vector<float>>& r) { return r.ok() ? "(decoded)" : r.error().to_string(); }

TEST(DecodeSound, DecodesOggToDurationTimesOutputRate) {
    // Each tone lasts 0.1 s.
    struct Case { const char* file; uint32_t output_rate; size_t samples; };
    const Case cases[] = {
        {"tone_mono_44100.ogg", 44100, 4410},   {"tone_mono_44100.ogg", 48000, 4800},
        {"tone_stereo_44100.ogg", 44100, 4410}, {"tone_stereo_44100.ogg", 48000, 4800},
        {"tone_mono_48000.ogg", 48000, 4800},   {"tone_mono_48000.ogg", 44100, 4410},
        {"tone_stereo_48000.ogg", 48000, 4800}, {"tone_stereo_48000.ogg", 44100, 4410},
        // Links of 0.1 s and 0.05 s, both read.
        {"chained.ogg", 44100, 6615},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " at " << c.output_rate);
        auto samples = TRY_OR_FAIL(decode_sound(fixture_bytes(c.file), c.output_rate));
        ASSERT_EQ(samples.size(), c.samples);
        float peak = 0.0f;
        for (float s : samples) peak = std::max(peak, std::abs(s));
        // The tones are written at half scale; a channel mix-up or a wrong scale shows here.
        EXPECT_NEAR(peak, 0.5f, 0.05f);
    }
}

TEST(DecodeSound, DecodesMp3WithAndWithoutAnId3v2Tag) {
    // Gapless trimming is off: five whole frames of 1,152 samples (the encoder's delay and
    // padding included), at 44,100 Hz and resampled to 48,000 Hz.
    struct Case { const char* file; uint32_t output_rate; size_t samples; };
    const Case cases[] = {{"tone_44100.mp3", 44100, 5760}, {"tone_id3v2.mp3", 44100, 5760},
                          {"tone_44100.mp3", 48000, 6269}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto samples = TRY_OR_FAIL(decode_sound(fixture_bytes(c.file), c.output_rate));
        ASSERT_EQ(samples.size(), c.samples);
        float peak = 0.0f;
        for (float s : samples) peak = std::max(peak, std::abs(s));
        EXPECT_NEAR(peak, 0.5f, 0.1f);
    }
}

// A sound of no samples would be a sound that never plays: it fails, saying so.
TEST(DecodeSound, AnOggWithoutAudioIsAFailedSound) {
    EXPECT_EQ(error_of(decode_sound(fixture_bytes("headers_only.ogg"), 48000)), "the sound holds no audio");
}

// Bytes before the first frame: a tag's padding miscounted, a file cut in the middle of a frame,
// other data in front. The stream is found where its frames begin.
TEST(DecodeSound, FindsMp3FramesAfterLeadingBytes) {
    const auto plain = fixture_bytes("tone_44100.mp3");
    const auto tagged = fixture_bytes("tone_id3v2.mp3");
    const size_t tag_end = 10 + (size_t{tagged[6]} << 21 | size_t{tagged[7]} << 14 | size_t{tagged[8]} << 7 | tagged[9]);
    ASSERT_LT(tag_end, tagged.size());
    ASSERT_EQ(tagged[tag_end], 0xFF);
    auto with = [](std::vector<uint8_t> front, std::span<const uint8_t> rest) {
        front.insert(front.end(), rest.begin(), rest.end());
        return front;
    };
    std::vector<uint8_t> junk(700, 0);
    for (size_t i = 0; i < junk.size(); i += 7) junk[i] = 0xFF;  // sync-like bytes that start no stream
    std::vector<uint8_t> after_tag(tagged.begin(), tagged.begin() + tag_end);
    after_tag.insert(after_tag.end(), junk.begin(), junk.end());
    struct Case { const char* name; std::vector<uint8_t> bytes; size_t samples; };
    const Case cases[] = {
        {"text in front", with({'h', 'e', 'l', 'l', 'o', '\n'}, plain), 5760},
        {"sync-like bytes in front", with(junk, plain), 5760},
        {"bytes between the tag and the first frame",
         with(after_tag, std::span(tagged).subspan(tag_end)), 5760},
        // Cut 100 bytes into its first frame: the four frames after it.
        {"cut inside the first frame", std::vector<uint8_t>(plain.begin() + 100, plain.end()), 4608},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(find_mpeg_audio(c.bytes));
        auto samples = TRY_OR_FAIL(decode_sound(c.bytes, 44100));
        EXPECT_EQ(samples.size(), c.samples);
    }
    EXPECT_EQ(find_mpeg_audio(plain), 0u);
    EXPECT_EQ(find_mpeg_audio(junk), std::nullopt);
    EXPECT_EQ(find_mpeg_audio(std::vector<uint8_t>{0xFF, 0xFB, 0x90, 0x64}), std::nullopt);
}

TEST(DecodeSound, RefusesBrokenMp3Streams) {
    const std::vector<uint8_t> id3 = {'I', 'D', '3'};
    const std::vector<uint8_t> sync = {0xFF, 0xFB};
    struct Case { const char* name; std::vector<uint8_t> bytes; const char* error; };
    const Case cases[] = {
        {"rate change", fixture_bytes("rate_change.mp3"), "MP3 sample rate changes midstream"},
        {"damaged middle frame", fixture_bytes("damaged_middle_frame.mp3"), "decode MP3 packet"},
        {"cut in the first frame", fixture_bytes("cut_first_frame.mp3"), "MP3 contained no decoded audio"},
        {"ID3 alone", id3, "probe MP3"},
        {"frame sync alone", sync, "probe MP3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = decode_sound(c.bytes, 48000);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message(), c.error) << out.error().to_string();
        // A context keeps the library's cause beneath it.
        if (std::string_view(c.error).ends_with("MP3 packet") || std::string_view(c.error) == "probe MP3") {
            EXPECT_FALSE(out.error().causes().empty()) << out.error().to_string();
        }
    }
}

TEST(DecodeSound, SniffsTheRoadFromTheFirstBytes) {
    // Each input is broken so that its road's first error names the road.
    struct Case { std::vector<uint8_t> bytes; const char* error; };
    const Case cases[] = {
        {{'O', 'g', 'g', 'S'}, "OGG parse error: "},
        {{'I', 'D', '3'}, "probe MP3"},
        {{0xFF, 0xE0}, "probe MP3"},
        {{0xFF, 0xDF}, "WAV too short"},
        {{'O', 'g', 'g'}, "WAV too short"},
        {{'I', 'D'}, "WAV too short"},
        {{0xFF}, "WAV too short"},
        {{}, "WAV too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto out = decode_sound(c.bytes, 48000);
        EXPECT_TRUE(error_of(out).starts_with(c.error)) << error_of(out);
    }
}

TEST(DecodeSound, RefusesAZeroOutputRateOnEachRoad) {
    struct Case { const char* file; const char* error; };
    const Case cases[] = {{"tone_mono_44100.ogg", "sample rates must be nonzero"},
                          {"headers_only.ogg", "sample rates must be nonzero"},
                          {"tone_44100.mp3", "audio sample rate must be nonzero"},
                          {"damaged_middle_frame.mp3", "audio sample rate must be nonzero"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(error_of(decode_sound(fixture_bytes(c.file), 0)), c.error);
    }
    // At once, before the MP3 road reads anything.
    EXPECT_EQ(error_of(decode_sound(std::vector<uint8_t>{'I', 'D', '3'}, 0)), "audio sample rate must be nonzero");
}

// Large inputs without writing (or even touching) most of their bytes: only the sniffed prefix
// is set, and the checks under test never read further.
struct BigInput {
    explicit BigInput(uint64_t size) : bytes(new uint8_t[size]), size(size) {}
    std::span<const uint8_t> span() const { return {bytes.get(), size}; }
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size;
};

TEST(DecodeSound, RefusesInputsOverTheByteLimits) {
    BigInput mp3(MP3_INPUT_BUDGET_BYTES + 1);
    std::memcpy(mp3.bytes.get(), "ID3", 3);
    EXPECT_EQ(error_of(decode_sound(mp3.span(), 48000)), "MP3 input exceeds byte budget");

    BigInput huge(max_sound_file_bytes + 1);
    std::memcpy(huge.bytes.get(), "RIFF", 4);
    EXPECT_EQ(error_of(decode_sound(huge.span(), 48000)), "sound data is 268435457 bytes; the limit is 268435456");
}

// Found by fuzz/decode_sound.sh: damaged pages after the identification header. Opened as a
// seekable file, libvorbisfile scanned it for links and leaked when the scan failed.
TEST(DecodeSound, DamagedOggAfterItsFirstHeaderFailsCleanly) {
    EXPECT_EQ(error_of(decode_sound(fixture_bytes("vorbis_open_scan_leak.ogg"), 48000)),
              "Vorbis decode error: not Vorbis data");
}

TEST(DecodeSound, FailsTruncatedOggInsteadOfCrashing) {
    auto whole = fixture_bytes("tone_stereo_48000.ogg");
    for (size_t keep : {size_t(4), size_t(27), size_t(58), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(keep);
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + keep);
        auto out = decode_sound(cut, 48000);
        // Cut inside the headers: a parse error; cut inside the audio: what decoded up to there.
        if (!out.ok()) {
            EXPECT_TRUE(out.error().to_string().starts_with("OGG parse error: ") ||
                        out.error().to_string() == "the sound holds no audio")
                << error_of(out);
        } else {
            EXPECT_LT(out->size(), 4800u);
        }
    }
}

}  // namespace
}  // namespace quorvane::audio
