#include "audio/wav_reader.h"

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

uint16_t u16_at(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
bool tag_at(std::span<const uint8_t> b, size_t at, const char (&tag)[5]) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

struct Format {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits = 0;
};

Result<Format> read_fmt(std::span<const uint8_t> payload) {
    if (payload.size() < fmt_min_bytes) return Error("fmt chunk too small");
    const uint16_t tag = u16_at(payload, 0);
    if (tag != format_integer_pcm) return Error::msg("only PCM WAV supported (format={})", tag);
    Format f{.channels = u16_at(payload, 2), .sample_rate = u32_at(payload, 4), .bits = u16_at(payload, 14)};
    if (f.channels == 0) return Error("WAV channels must be nonzero");
    if (f.sample_rate == 0) return Error("WAV sample rate must be nonzero");
    if (f.bits != 8 && f.bits != 16) return Error::msg("unsupported WAV bit depth: {}", f.bits);
    if (u16_at(payload, 12) != uint32_t(f.channels) * (f.bits / 8)) return Error("invalid WAV block alignment");
    return f;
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
        if (tag_at(bytes, p, "fmt "))
            format = TRY(read_fmt(payload));
        else if (tag_at(bytes, p, "data"))
            data = payload;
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
        for (uint16_t c = 0; c < format->channels; ++c, at += bytes_per_sample) {
            if (bytes_per_sample == 1)
                sum += float(int(at[0]) - 128) / 128.0f;
            else
                sum += float(int16_t(uint16_t(at[0] | (at[1] << 8)))) / 32768.0f;
        }
        samples.push_back(sum / channels);
    }
    return resample_linear(std::move(samples), format->sample_rate, output_rate);
}

}  // namespace quorvane::audio
