#include "audio/wav_reader.h"

#include <bit>
#include <cstring>

#include "audio/sound_decode.h"
#include "support/test_support.h"

namespace quorvane::audio {
namespace {

using Bytes = std::vector<uint8_t>;

void put_u16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put_u32(Bytes& b, uint32_t v) {
    put_u16(b, v & 0xFFFF);
    put_u16(b, v >> 16);
}
void put_tag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(tag[i]));
}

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
    put_u32(p, f.rate * f.channels * f.bits / 8);
    put_u16(p, f.block_align >= 0 ? uint32_t(f.block_align) : uint32_t(f.channels) * (f.bits / 8));
    put_u16(p, f.bits);
    return p;
}

// A small RIFF/WAVE writer: chunks in the given order, the pad byte after odd payloads unless
// a chunk says otherwise, and a RIFF size that is right unless set.
class Wav {
public:
    Wav& chunk(const char* tag, const Bytes& payload, bool pad = true) {
        put_tag(m_body, tag);
        put_u32(m_body, uint32_t(payload.size()));
        m_body.insert(m_body.end(), payload.begin(), payload.end());
        if (pad && payload.size() % 2) m_body.push_back(0);
        return *this;
    }
    Wav& fmt(const Fmt& f) { return chunk("fmt ", fmt_payload(f)); }
    Wav& data(const Bytes& payload) { return chunk("data", payload); }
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
    for (int16_t s : samples) put_u16(b, uint16_t(s));
    return b;
}

std::vector<float> floats(std::initializer_list<float> v) { return v; }

void expect_bits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i << ": " << got[i];
}

const Bytes tone16 = pcm16({100, -100});

TEST(DecodeWav, RefusesMalformedFilesWithTheirReason) {
    Bytes riff43(43, 0);
    std::memcpy(riff43.data(), "RIFF", 4);
    Bytes canonical_empty = Wav().fmt({}).data({}).bytes();
    Bytes not_riff = Wav().fmt({}).data(tone16).bytes();
    std::memcpy(not_riff.data(), "RIFX", 4);
    Bytes not_wave = Wav().fmt({}).data(tone16).bytes();
    std::memcpy(not_wave.data() + 8, "AVI ", 4);
    Bytes payload_past_end = Wav().fmt({}).data(tone16).bytes();
    payload_past_end[40] = 200;  // the data chunk's size

    struct Case { const char* name; Bytes bytes; const char* error; };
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
        {"extensible format", Wav().fmt({.format = 65534}).data(tone16).bytes(), "only PCM WAV supported (format=65534)"},
        {"no channels", Wav().fmt({.channels = 0}).data(tone16).bytes(), "WAV channels must be nonzero"},
        {"rate 0", Wav().fmt({.rate = 0}).data(tone16).bytes(), "WAV sample rate must be nonzero"},
        {"24-bit", Wav().fmt({.bits = 24}).data(Bytes(6, 0)).bytes(), "unsupported WAV bit depth: 24"},
        {"block align 2 for 16-bit stereo", Wav().fmt({.channels = 2, .block_align = 2}).data(Bytes(8, 0)).bytes(),
         "invalid WAV block alignment"},
        {"invalid first fmt", Wav().fmt({.format = 3}).fmt({}).data(tone16).bytes(), "only PCM WAV supported (format=3)"},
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
        {"a later fmt replaces the first", Wav().fmt({.bits = 8}).fmt({}).data(pcm16({16384})).bytes(), floats({0.5f})},
        {"fmt longer than 16 bytes", Wav().chunk("fmt ", [] { auto p = fmt_payload({}); p.resize(18, 0); return p; }())
                                         .data(pcm16({16384})).bytes(), floats({0.5f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = TRY_OR_FAIL(decode_sound(c.bytes, 48000));
        expect_bits(samples, c.samples);
    }
}

TEST(DecodeWav, ResamplesToTheOutputRate) {
    // One frame at 48,000 Hz is floor(44,100 / 48,000) = 0 frames at 44,100 Hz.
    EXPECT_TRUE(TRY_OR_FAIL(decode_wav(Wav().fmt({}).data(pcm16({16384})).bytes(), 44100)).empty());
    auto doubled = TRY_OR_FAIL(decode_wav(Wav().fmt({.rate = 24000}).data(pcm16({0, 16384})).bytes(), 48000));
    expect_bits(doubled, floats({0.0f, 0.25f, 0.5f, 0.5f}));
}

TEST(DecodeWav, RefusesAZeroOutputRateAfterTheStructuralChecks) {
    auto valid = decode_wav(Wav().fmt({}).data(tone16).bytes(), 0);
    ASSERT_FALSE(valid.ok());
    EXPECT_EQ(valid.error().to_string(), "sample rates must be nonzero");
    auto broken = decode_wav(Wav().fmt({.channels = 2}).data(Bytes(6, 0)).bytes(), 0);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().to_string(), "incomplete WAV sample frame");
}

// `frames` frames of 8-bit mono at `rate`, all of the value `fill`.
Bytes big_wav(uint64_t frames, uint32_t rate, uint8_t fill) {
    Bytes b = Wav().fmt({.rate = rate, .bits = 8}).bytes();
    put_tag(b, "data");
    put_u32(b, uint32_t(frames));
    b.resize(b.size() + frames, fill);
    return b;
}

TEST(DecodeWav, HoldsThePcmBudgetAtBothRates) {
    auto at_budget = TRY_OR_FAIL(decode_sound(big_wav(PCM_BUDGET_SAMPLES, 48000, 128), 48000));
    EXPECT_EQ(at_budget.size(), PCM_BUDGET_SAMPLES);
    EXPECT_EQ(at_budget.back(), 0.0f);
    at_budget = {};

    struct Case { uint64_t frames; uint32_t rate; const char* error; };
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
