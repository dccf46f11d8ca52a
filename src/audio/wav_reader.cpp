#include "audio/wav_reader.h"

#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "audio/resampler.h"

namespace quorvane::audio {
namespace {

// The smallest canonical file: the RIFF header, an 8+16-byte "fmt " chunk and an empty "data"
// chunk header.
constexpr size_t wav_min_bytes = 44;
constexpr size_t chunk_header_bytes = 8;
constexpr uint32_t fmt_min_bytes = 16;
constexpr uint16_t format_integer_pcm = 1;
constexpr uint16_t format_extensible = 0xFFFE;
// WAVE_FORMAT_EXTENSIBLE: the 16 common bytes, the extension size (at least 22), the valid
// bits, the channel mask and the sub-format GUID, whose first two bytes are a format tag.
constexpr uint32_t fmt_extensible_bytes = 40;
constexpr uint16_t extension_min_bytes = 22;
constexpr uint16_t sub_format_pcm = 1;
constexpr uint16_t sub_format_float = 3;
// The GUID of every sub-format past its tag: {0000xxxx-0000-0010-8000-00AA00389B71}.
constexpr uint8_t sub_format_guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t u16_at(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
bool tag_at(std::span<const uint8_t> b, size_t at, const char (&tag)[5]) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

enum class Encoding { Unsigned8, Signed16, Signed24, Signed32, Float32, Float64 };

struct Format {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits = 0;
    Encoding encoding = Encoding::Signed16;
};

// The sample encoding of a WAVE_FORMAT_EXTENSIBLE chunk: integer PCM of 8 to 32 bits or IEEE
// float of 32 or 64, in containers of `bits`; the valid-bits field is not needed to read them,
// since the unused low bits of a container are zero.
Result<Encoding> read_extensible(std::span<const uint8_t> payload, uint16_t bits) {
    if (payload.size() < fmt_extensible_bytes || u16_at(payload, 16) < extension_min_bytes)
        return Error("WAVE_FORMAT_EXTENSIBLE fmt chunk too small");
    const uint16_t sub_format = u16_at(payload, 24);
    if (std::memcmp(payload.data() + 26, sub_format_guid_tail, sizeof sub_format_guid_tail) != 0 ||
        (sub_format != sub_format_pcm && sub_format != sub_format_float))
        return Error("only PCM and float WAVE_FORMAT_EXTENSIBLE supported");
    if (sub_format == sub_format_float) {
        if (bits == 32) return Encoding::Float32;
        if (bits == 64) return Encoding::Float64;
        return Error::msg("unsupported WAV float bit depth: {}", bits);
    }
    switch (bits) {
        case 8: return Encoding::Unsigned8;
        case 16: return Encoding::Signed16;
        case 24: return Encoding::Signed24;
        case 32: return Encoding::Signed32;
        default: return Error::msg("unsupported WAV bit depth: {}", bits);
    }
}

Result<Format> read_fmt(std::span<const uint8_t> payload) {
    if (payload.size() < fmt_min_bytes) return Error("fmt chunk too small");
    const uint16_t tag = u16_at(payload, 0);
    if (tag != format_integer_pcm && tag != format_extensible)
        return Error::msg("only PCM WAV supported (format={})", tag);
    Format f{.channels = u16_at(payload, 2), .sample_rate = u32_at(payload, 4), .bits = u16_at(payload, 14)};
    if (f.channels == 0) return Error("WAV channels must be nonzero");
    if (f.sample_rate == 0) return Error("WAV sample rate must be nonzero");
    if (tag == format_extensible) {
        f.encoding = TRY(read_extensible(payload, f.bits));
    } else {
        if (f.bits != 8 && f.bits != 16) return Error::msg("unsupported WAV bit depth: {}", f.bits);
        f.encoding = f.bits == 8 ? Encoding::Unsigned8 : Encoding::Signed16;
    }
    if (u16_at(payload, 12) != uint32_t(f.channels) * (f.bits / 8)) return Error("invalid WAV block alignment");
    return f;
}

// One sample of `encoding` at `at`, as a float in [-1, 1) for the integer encodings.
float sample_at(const uint8_t* at, Encoding encoding) {
    switch (encoding) {
        case Encoding::Unsigned8: return float(int(at[0]) - 128) / 128.0f;
        case Encoding::Signed16: return float(int16_t(uint16_t(at[0] | (at[1] << 8)))) / 32768.0f;
        case Encoding::Signed24: {
            const uint32_t bits = uint32_t(at[0]) << 8 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 24;
            return float(double(int32_t(bits)) / 2147483648.0);
        }
        case Encoding::Signed32: {
            const uint32_t bits = uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
            return float(double(int32_t(bits)) / 2147483648.0);
        }
        case Encoding::Float32: {
            float v;
            std::memcpy(&v, at, sizeof v);
            return v;
        }
        case Encoding::Float64: {
            double v;
            std::memcpy(&v, at, sizeof v);
            return float(v);
        }
    }
    return 0.0f;
}

// The format and the sample data of a file, every size checked against the input.
struct WavParts {
    Format format;
    std::span<const uint8_t> data;
    uint64_t frames = 0;
};

Result<WavParts> read_wav_parts(std::span<const uint8_t> bytes) {
    const uint64_t n = bytes.size();
    if (n < wav_min_bytes) return Error("WAV too short");
    if (!tag_at(bytes, 0, "RIFF")) return Error("not a RIFF file");
    if (!tag_at(bytes, 8, "WAVE")) return Error("not a WAVE file");

    // The RIFF size is not trusted: writers get it wrong, and the input length is what bounds
    // every read.
    std::optional<Format> format;
    std::span<const uint8_t> data;
    for (uint64_t p = 12; p < n;) {
        if (p + chunk_header_bytes > n) return Error("truncated WAV chunk header");
        const uint64_t size = u32_at(bytes, p + 4);
        if (p + chunk_header_bytes + size > n) return Error("truncated WAV chunk payload");
        auto payload = bytes.subspan(p + chunk_header_bytes, size);
        if (tag_at(bytes, p, "fmt ")) {
            // Which of two formats the data is in cannot be told: the file is refused.
            if (format) return Error("WAV has a second fmt chunk");
            format = TRY(read_fmt(payload));
        } else if (tag_at(bytes, p, "data")) {
            data = payload;
        }
        // A pad byte follows an odd payload; the last chunk may lack it.
        p += chunk_header_bytes + size + (size & 1);
    }
    if (!format) return Error("no fmt chunk found");
    if (data.empty()) return Error("no data chunk found");

    const uint32_t frame_bytes = uint32_t(format->channels) * (format->bits / 8);
    if (data.size() % frame_bytes != 0) return Error("incomplete WAV sample frame");
    return WavParts{*format, data, data.size() / frame_bytes};
}

}  // namespace

std::optional<uint64_t> wav_sample_count(std::span<const uint8_t> bytes, uint32_t output_rate) {
    auto parts = read_wav_parts(bytes);
    if (!parts.ok() || output_rate == 0) return std::nullopt;
    if (parts->format.sample_rate == output_rate) return parts->frames;
    return parts->frames * output_rate / parts->format.sample_rate;
}

Result<std::vector<float>> decode_wav(std::span<const uint8_t> bytes, uint32_t output_rate) {
    const WavParts parts = TRY(read_wav_parts(bytes));
    const Format* format = &parts.format;
    const std::span<const uint8_t> data = parts.data;
    const uint64_t frames = parts.frames;
    const uint32_t bytes_per_sample = format->bits / 8;

    if (output_rate == 0) return Error("sample rates must be nonzero");
    TRY(check_pcm_budget(frames, format->sample_rate, output_rate));
    TRY(check_some_samples(frames, format->sample_rate, output_rate));

    std::vector<float> samples;
    try {
        samples.reserve(frames);
    } catch (const std::bad_alloc&) {
        return Error::msg("cannot allocate {} samples", frames).context("allocate decoded WAV");
    }
    const float channels = float(format->channels);
    const uint8_t* at = data.data();
    for (uint64_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < format->channels; ++c, at += bytes_per_sample) sum += sample_at(at, format->encoding);
        const float mean = sum / channels;
        if (!std::isfinite(mean)) return Error("non-finite WAV float sample");
        samples.push_back(mean);
    }
    return resample_linear(std::move(samples), format->sample_rate, output_rate);
}

}  // namespace quorvane::audio
