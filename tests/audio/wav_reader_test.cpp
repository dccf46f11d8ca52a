/*
 * Builds WAV files in memory, field by field, and checks what the decoder makes of them. Wav
 * collects chunks in the order they are added, and bytes() puts the RIFF header in front. Most
 * cases go through decode_sound, which takes these bytes as WAV because they begin with neither an
 * OGG nor an MP3 signature; a few call decode_wav directly. The tests cover the refusals and their
 * messages, the scaling and mixing of samples, extensible formats, resampling and the sample
 * budgets.
 */
#include "audio/wav_reader.h"

#include <bit>
#include <limits>
#include <cstring>

#include "audio/sound_decode.h"
#include "support/test_support.h"

namespace quorvane::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as WAV stores its numbers; bits above the lowest 16 are dropped.
void put_u16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// The low half goes first, so 48000 = 0xBB80 is written as 80 BB 00 00.
void put_u32(Bytes& b, uint32_t v) {
    put_u16(b, v & 0xFFFF);
    put_u16(b, v >> 16);
}
// Copies exactly four characters, so a shorter tag needs its trailing space, as in "fmt ".
void put_tag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(tag[i]));
}

// The defaults describe a valid file, 16-bit mono PCM at 48000 Hz, so a test names just the fields
// it changes.
struct Fmt {
    uint16_t format = 1;
    uint16_t channels = 1;
    uint32_t rate = 48000;
    uint16_t bits = 16;
    int block_align = -1;  // -1: channels * bits / 8
};

Bytes fmt_payload(const Fmt& f) {
    Bytes p;
    put_u16(p, f.format);
    put_u16(p, f.channels);
    put_u32(p, f.rate);
    // Unsigned arithmetic, which wraps for the test rate of 0xFFFFFFFF; that case still reaches
    // the check on the number of output samples.
    put_u32(p, f.rate * f.channels * f.bits / 8);
    // Zero counts as a given value, so only a negative block_align is derived. bits / 8 rounds
    // down: 12 bits give 1 byte per sample.
    put_u16(p, f.block_align >= 0 ? uint32_t(f.block_align) : uint32_t(f.channels) * (f.bits / 8));
    put_u16(p, f.bits);
    return p;
}

// A WAVE_FORMAT_EXTENSIBLE fmt payload: the common fields, 22 extension bytes (valid bits,
// channel mask, sub-format GUID).
Bytes extensible_payload(uint16_t sub_format, uint16_t channels, uint16_t bits, uint16_t extension = 22) {
    Bytes p = fmt_payload({.format = 0xFFFE, .channels = channels, .bits = bits});
    // This is the declared size alone. The 22 bytes are written whatever it says, so passing 10
    // tests the declared size and not a short payload.
    put_u16(p, extension);
    put_u16(p, bits);
    put_u32(p, channels == 1 ? 0x4 : 0x3);
    // The sub-format fills the first 2 bytes of the 16-byte GUID, and the 14 fixed bytes below
    // complete it. The payload comes to 16 + 2 + 22 = 40 bytes.
    put_u16(p, sub_format);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) p.push_back(b);
    return p;
}

// A small RIFF/WAVE writer: chunks in the given order, the pad byte after odd payloads unless
// a chunk says otherwise, and a RIFF size that is right unless set.
class Wav {
public:
    // The size field counts the payload without its pad byte: 5 bytes are stored with size 5 and
    // followed by one zero. Without the pad, a chunk after an odd payload would start one byte too
    // early.
    Wav& chunk(const char* tag, const Bytes& payload, bool pad = true) {
        put_tag(m_body, tag);
        put_u32(m_body, uint32_t(payload.size()));
        m_body.insert(m_body.end(), payload.begin(), payload.end());
        if (pad && payload.size() % 2) m_body.push_back(0);
        return *this;
    }
    Wav& fmt(const Fmt& f) { return chunk("fmt ", fmt_payload(f)); }
    Wav& data(const Bytes& payload) { return chunk("data", payload); }
    // Adds bytes with no chunk header, for stray data between or after chunks.
    Wav& raw(const Bytes& bytes) {
        m_body.insert(m_body.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Wav& riff_size(uint32_t size) {
        m_riff_size = size;
        return *this;
    }
    Bytes bytes() const {
        Bytes b;
        put_tag(b, "RIFF");
        // Computed here, once the body is finished: 4 bytes for "WAVE" plus the chunks. The 8
        // bytes of "RIFF" and the size itself are not counted.
        put_u32(b, m_riff_size.value_or(uint32_t(4 + m_body.size())));
        put_tag(b, "WAVE");
        b.insert(b.end(), m_body.begin(), m_body.end());
        return b;
    }

private:
    Bytes m_body;
    std::optional<uint32_t> m_riff_size;
};

Bytes pcm16(std::initializer_list<int16_t> samples) {
    Bytes b;
    // The cast keeps the two's complement pattern: -100 becomes 0xFF9C and is stored as 9C FF.
    for (int16_t s : samples) put_u16(b, uint16_t(s));
    return b;
}

std::vector<float> floats(std::initializer_list<float> v) { return v; }

// Stricter than comparing values, since 0.0f and -0.0f have different bits and would fail here.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i << ": " << got[i];
}

// Two mono frames, 4 bytes, used as valid data in cases where the fault lies elsewhere.
const Bytes tone16 = pcm16({100, -100});

TEST(DecodeWav, RefusesMalformedFilesWithTheirReason) {
    // One byte short of 44, the size of a plain header with an empty data chunk.
    Bytes riff43(43, 0);
    std::memcpy(riff43.data(), "RIFF", 4);
    // Exactly 44 bytes, so it passes the length check; a data chunk of size 0 is then treated as
    // missing.
    Bytes canonical_empty = Wav().fmt({}).data({}).bytes();
    Bytes not_riff = Wav().fmt({}).data(tone16).bytes();
    std::memcpy(not_riff.data(), "RIFX", 4);
    Bytes not_wave = Wav().fmt({}).data(tone16).bytes();
    std::memcpy(not_wave.data() + 8, "AVI ", 4);
    Bytes payload_past_end = Wav().fmt({}).data(tone16).bytes();
    // The RIFF header takes 12 bytes and the fmt chunk 24, so the data tag is at 36 and its size
    // at 40. It now claims 200 bytes where 4 follow.
    payload_past_end[40] = 200;  // the data chunk's size

    struct Case { const char* name; Bytes bytes; const char* error; };
    // The cases that leave out fmt or data carry a 12-byte LIST chunk, without which the file
    // would fail as too short: 12 + 12 + 20 = 44 bytes with data and LIST. Where a file has a
    // valid first fmt chunk and then a second, the second is refused wherever it stands.
    const Case cases[] = {
        {"empty", {}, "WAV too short"},
        {"one byte", {0x52}, "WAV too short"},
        {"43-byte RIFF", riff43, "WAV too short"},
        {"not RIFF", not_riff, "not a RIFF file"},
        {"not WAVE", not_wave, "not a WAVE file"},
        {"empty data chunk", canonical_empty, "no data chunk found"},
        {"no data chunk", Wav().fmt({}).chunk("LIST", Bytes(12, 1)).bytes(), "no data chunk found"},
        {"no fmt chunk", Wav().data(tone16).chunk("LIST", Bytes(12, 1)).bytes(), "no fmt chunk found"},
        {"five stray bytes", Wav().fmt({}).data(tone16).raw(Bytes(5, 0)).bytes(), "truncated WAV chunk header"},
        {"payload past the end", payload_past_end, "truncated WAV chunk payload"},
        {"fmt of 14 bytes", Wav().chunk("fmt ", Bytes(14, 0)).data(tone16).bytes(), "fmt chunk too small"},
        {"float format", Wav().fmt({.format = 3, .bits = 16}).data(tone16).bytes(), "only PCM WAV supported (format=3)"},
        {"extensible without its extension", Wav().fmt({.format = 65534}).data(tone16).bytes(),
         "WAVE_FORMAT_EXTENSIBLE fmt chunk too small"},
        {"extensible of a short extension", Wav().chunk("fmt ", extensible_payload(1, 1, 16, 10)).data(tone16).bytes(),
         "WAVE_FORMAT_EXTENSIBLE fmt chunk too small"},
        {"extensible A-law", Wav().chunk("fmt ", extensible_payload(6, 1, 8)).data(tone16).bytes(),
         "only PCM and float WAVE_FORMAT_EXTENSIBLE supported"},
        {"extensible PCM of 12 bits", Wav().chunk("fmt ", extensible_payload(1, 1, 12)).data(tone16).bytes(),
         "unsupported WAV bit depth: 12"},
        {"extensible float of 16 bits", Wav().chunk("fmt ", extensible_payload(3, 1, 16)).data(tone16).bytes(),
         "unsupported WAV float bit depth: 16"},
        {"no channels", Wav().fmt({.channels = 0}).data(tone16).bytes(), "WAV channels must be nonzero"},
        {"rate 0", Wav().fmt({.rate = 0}).data(tone16).bytes(), "WAV sample rate must be nonzero"},
        {"24-bit", Wav().fmt({.bits = 24}).data(Bytes(6, 0)).bytes(), "unsupported WAV bit depth: 24"},
        {"block align 2 for 16-bit stereo", Wav().fmt({.channels = 2, .block_align = 2}).data(Bytes(8, 0)).bytes(),
         "invalid WAV block alignment"},
        {"invalid first fmt", Wav().fmt({.format = 3}).fmt({}).data(tone16).bytes(), "only PCM WAV supported (format=3)"},
        // Which of the two the data is in cannot be told.
        {"a second fmt", Wav().fmt({.bits = 8}).fmt({}).data(pcm16({16384})).bytes(), "WAV has a second fmt chunk"},
        {"a second fmt after the data", Wav().fmt({}).data(pcm16({16384})).fmt({}).bytes(), "WAV has a second fmt chunk"},
        {"6 bytes of 16-bit stereo", Wav().fmt({.channels = 2}).data(Bytes(6, 0)).bytes(), "incomplete WAV sample frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = decode_sound(c.bytes, 48000);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().to_string(), c.error);
    }
}

TEST(DecodeWav, ConvertsSamplesAndFoldsFramesToTheirMean) {
    struct Case { const char* name; Bytes bytes; std::vector<float> samples; };
    // 8-bit samples are unsigned around 128, so 255 gives 127 / 128 = 0.9921875; 16-bit ones are
    // divided by 32768. Stereo frames are averaged: (-32768 - 16384) / 2 / 32768 = -0.75. The
    // chunk cases show that the RIFF size is not relied on, that data may come before fmt, and
    // that a missing pad byte is accepted at the end of the file.
    const Case cases[] = {
        {"8-bit 0, 128, 255", Wav().fmt({.bits = 8}).data({0, 128, 255}).bytes(), floats({-1.0f, 0.0f, 0.9921875f})},
        {"16-bit extremes", Wav().fmt({}).data(pcm16({-32768, 0, 32767})).bytes(),
         floats({-1.0f, 0.0f, 0.999969482421875f})},
        {"16-bit stereo (16384, -16384)", Wav().fmt({.channels = 2}).data(pcm16({16384, -16384})).bytes(),
         floats({0.0f})},
        {"stereo mean", Wav().fmt({.channels = 2}).data(pcm16({16384, 0, -32768, -16384})).bytes(),
         floats({0.25f, -0.75f})},
        {"RIFF size 0", Wav().fmt({}).data(pcm16({16384})).riff_size(0).bytes(), floats({0.5f})},
        {"RIFF size too large", Wav().fmt({}).data(pcm16({16384})).riff_size(0xFFFFFFF0).bytes(), floats({0.5f})},
        {"odd LIST with its pad byte first", Wav().chunk("LIST", Bytes(5, 7)).fmt({}).data(pcm16({16384})).bytes(),
         floats({0.5f})},
        {"odd LIST last, without its pad byte", Wav().fmt({}).data(pcm16({16384})).chunk("LIST", Bytes(5, 7), false).bytes(),
         floats({0.5f})},
        {"data before fmt", Wav().data(pcm16({-16384})).fmt({}).bytes(), floats({-0.5f})},
        {"the last data chunk wins", Wav().fmt({}).data(pcm16({16384})).data(pcm16({-16384, 0})).bytes(),
         floats({-0.5f, 0.0f})},
        {"fmt longer than 16 bytes", Wav().chunk("fmt ", [] { auto p = fmt_payload({}); p.resize(18, 0); return p; }())
                                         .data(pcm16({16384})).bytes(), floats({0.5f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output rate equals the files' rate, so the expected values are the converted samples
        // without interpolation.
        auto samples = TRY_OR_FAIL(decode_sound(c.bytes, 48000));
        expect_bits(samples, c.samples);
    }
}

// sox's WAV above 16 bits or 2 channels, and float WAV: read through the sub-format.
TEST(DecodeWav, ReadsExtensiblePcmAndFloat) {
    Bytes pcm24, pcm32, f32, f64;
    // The lowest 24-bit value, zero and half of full scale: 4194304 / 8388608 = 0.5. Three low
    // bytes are kept from each int.
    for (int32_t v : {-8388608, 0, 4194304}) {
        for (int i = 0; i < 3; ++i) pcm24.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    }
    // The same three levels in 32 bits: 1073741824 / 2147483648 = 0.5.
    for (int64_t v : {int64_t{-2147483648}, int64_t{0}, int64_t{1073741824}}) put_u32(pcm32, uint32_t(v));
    for (float v : {-1.0f, 0.0f, 0.5f}) put_u32(f32, std::bit_cast<uint32_t>(v));
    for (double v : {-1.0, 0.0, 0.5}) {
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        // A double is written as two 32-bit halves, low half first, which gives its 8 bytes in
        // little-endian order.
        put_u32(f64, uint32_t(bits));
        put_u32(f64, uint32_t(bits >> 32));
    }
    struct Case { const char* name; Bytes bytes; std::vector<float> samples; };
    const Case cases[] = {
        {"8-bit PCM", Wav().chunk("fmt ", extensible_payload(1, 1, 8)).data({0, 128, 255}).bytes(),
         floats({-1.0f, 0.0f, 0.9921875f})},
        {"16-bit stereo PCM", Wav().chunk("fmt ", extensible_payload(1, 2, 16)).data(pcm16({16384, 0})).bytes(),
         floats({0.25f})},
        {"24-bit PCM", Wav().chunk("fmt ", extensible_payload(1, 1, 24)).data(pcm24).bytes(),
         floats({-1.0f, 0.0f, 0.5f})},
        {"32-bit PCM", Wav().chunk("fmt ", extensible_payload(1, 1, 32)).data(pcm32).bytes(),
         floats({-1.0f, 0.0f, 0.5f})},
        {"32-bit float", Wav().chunk("fmt ", extensible_payload(3, 1, 32)).data(f32).bytes(),
         floats({-1.0f, 0.0f, 0.5f})},
        {"64-bit float", Wav().chunk("fmt ", extensible_payload(3, 1, 64)).data(f64).bytes(),
         floats({-1.0f, 0.0f, 0.5f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = TRY_OR_FAIL(decode_sound(c.bytes, 48000));
        expect_bits(samples, c.samples);
    }
    Bytes infinite;
    // Infinity is a valid float pattern but not a usable sample, so the whole sound is refused.
    put_u32(infinite, std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity()));
    auto out = decode_sound(Wav().chunk("fmt ", extensible_payload(3, 1, 32)).data(infinite).bytes(), 48000);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "non-finite WAV float sample");
}

// A sound too short to make one sample at the output rate is a failed sound, not an empty one.
TEST(DecodeWav, RefusesASoundOfNoSamplesAtTheOutputRate) {
    struct Case { const char* name; Bytes bytes; uint32_t output_rate; const char* error; };
    // Lengths are rounded down: 1 * 44100 / 48000 = 0.92 and 3 * 48000 / 192000 = 0.75 both give
    // 0. The messages also differ between one frame, which "makes", and several, which "make".
    const Case cases[] = {
        {"one frame at 48 kHz, output 44.1 kHz", Wav().fmt({}).data(pcm16({16384})).bytes(), 44100,
         "1 sample frame at 48000 Hz makes no sample at the output rate of 44100 Hz"},
        {"three frames at 192 kHz", Wav().fmt({.rate = 192000}).data(pcm16({1, 2, 3})).bytes(), 48000,
         "3 sample frames at 192000 Hz make no sample at the output rate of 48000 Hz"},
        {"a rate of 0xFFFFFFFF", Wav().fmt({.rate = 0xFFFFFFFF}).data(pcm16({1, 2})).bytes(), 48000,
         "2 sample frames at 4294967295 Hz make no sample at the output rate of 48000 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = decode_sound(c.bytes, c.output_rate);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().to_string(), c.error);
    }
}

TEST(DecodeWav, ResamplesToTheOutputRate) {
    // The rate doubles, so 2 samples become 4, at positions 0, 0.5, 1 and 1.5. The second is the
    // midpoint 0.25, and the last repeats 0.5 for want of a right neighbour.
    auto doubled = TRY_OR_FAIL(decode_wav(Wav().fmt({.rate = 24000}).data(pcm16({0, 16384})).bytes(), 48000));
    expect_bits(doubled, floats({0.0f, 0.25f, 0.5f, 0.5f}));
}

TEST(DecodeWav, RefusesAZeroOutputRateAfterTheStructuralChecks) {
    auto valid = decode_wav(Wav().fmt({}).data(tone16).bytes(), 0);
    ASSERT_FALSE(valid.ok());
    EXPECT_EQ(valid.error().to_string(), "sample rates must be nonzero");
    // 6 bytes do not divide into 4-byte stereo frames. Both the file and the rate are wrong here,
    // and the file's error has to come first.
    auto broken = decode_wav(Wav().fmt({.channels = 2}).data(Bytes(6, 0)).bytes(), 0);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().to_string(), "incomplete WAV sample frame");
}

// `frames` frames of 8-bit mono at `rate`, all of the value `fill`.
Bytes big_wav(uint64_t frames, uint32_t rate, uint8_t fill) {
    // The data chunk is appended by hand, so that the large payload is created in place instead of
    // being copied through chunk(). The RIFF size therefore covers just the fmt chunk, and an odd
    // frame count gets no pad byte; frames must fit in 32 bits.
    Bytes b = Wav().fmt({.rate = rate, .bits = 8}).bytes();
    put_tag(b, "data");
    put_u32(b, uint32_t(frames));
    b.resize(b.size() + frames, fill);
    return b;
}

TEST(DecodeWav, HoldsThePcmBudgetAtBothRates) {
    // Exactly the budget is accepted. The fill of 128 is silence in 8-bit audio, hence the 0.0f
    // expected at the end.
    auto at_budget = TRY_OR_FAIL(decode_sound(big_wav(PCM_BUDGET_SAMPLES, 48000, 128), 48000));
    EXPECT_EQ(at_budget.size(), PCM_BUDGET_SAMPLES);
    EXPECT_EQ(at_budget.back(), 0.0f);
    at_budget = {};

    struct Case { uint64_t frames; uint32_t rate; const char* error; };
    // The first file is one sample over before any resampling. The second passes that check, but
    // would grow to 40,000,000 * 48000 / 22050, about 87 million samples.
    const Case cases[] = {{PCM_BUDGET_SAMPLES + 1, 48000, "decoded audio exceeds PCM budget"},
                          {40'000'000, 22050, "resampled audio exceeds PCM budget"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        auto out = decode_sound(big_wav(c.frames, c.rate, 128), 48000);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace quorvane::audio
