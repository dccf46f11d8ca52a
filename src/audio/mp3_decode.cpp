// The MP3 road of decode_sound, over libmpg123.
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "audio/sound_decode.h"
#include "core/owned.h"

namespace quorvane::audio {
namespace {

using Mpg123 = core::Owned<mpg123_handle*, mpg123_delete>;

// The road's own copy of the input, read by the library through the callbacks below.
struct OwnedSource {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

mpg123_ssize_t read_source(void* handle, void* out, size_t count) {
    auto* s = static_cast<OwnedSource*>(handle);
    const size_t n = std::min(count, s->bytes.size() - s->at);
    std::memcpy(out, s->bytes.data() + s->at, n);
    s->at += n;
    return mpg123_ssize_t(n);
}

off_t seek_source(void* handle, off_t offset, int whence) {
    auto* s = static_cast<OwnedSource*>(handle);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = int64_t(s->at);
    else if (whence == SEEK_END) base = int64_t(s->bytes.size());
    else if (whence != SEEK_SET) return -1;
    const int64_t to = base + int64_t(offset);
    if (to < 0 || uint64_t(to) > s->bytes.size()) return -1;
    s->at = size_t(to);
    return off_t(to);
}

// The library's decoder tables are built once for the process; later calls only read them.
bool library_ready() {
    static std::once_flag once;
    static int rc = MPG123_ERR;
    std::call_once(once, [] { rc = mpg123_init(); });
    return rc == MPG123_OK;
}

Error library_error(mpg123_handle* mh, int rc) {
    return Error(rc == MPG123_ERR && mh ? mpg123_strerror(mh) : mpg123_plain_strerror(rc));
}

bool is_reader_error(mpg123_handle* mh) {
    const int code = mpg123_errcode(mh);
    return code == MPG123_ERR_READER || code == MPG123_BAD_FILE || code == MPG123_NO_SEEK;
}

// The library reports a frame cut short by the end of the input as a reader error; that is the
// end of the stream, as for a file that stops between two frames.
bool ended_inside_frame(mpg123_handle* mh, const OwnedSource& source) {
    return mpg123_errcode(mh) == MPG123_ERR_READER && source.at == source.bytes.size();
}

// Decodes frame by frame and fails on the first damaged frame: the library's resync would skip
// it (and anything that merely looks like a frame header) silently.
constexpr long decoder_flags = MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_NO_RESYNC | MPG123_NO_PEEK_END;

Result<Mpg123> make_decoder() {
    int rc = MPG123_OK;
    Mpg123 mh(library_ready() ? mpg123_new(nullptr, &rc) : nullptr);
    if (!mh) return Error(mpg123_plain_strerror(rc == MPG123_OK ? MPG123_ERR : rc)).context("create MP3 decoder");
    // Flags replace the defaults, so gapless trimming is off too; no frame index either.
    if ((rc = mpg123_param(mh.get(), MPG123_FLAGS, decoder_flags, 0)) != MPG123_OK ||
        (rc = mpg123_param(mh.get(), MPG123_INDEX_SIZE, 0, 0)) != MPG123_OK ||
        (rc = mpg123_format_none(mh.get())) != MPG123_OK)
        return library_error(mh.get(), rc).context("create MP3 decoder");
    // Float output at every rate the library decodes, mono or stereo as the stream has it.
    const long* rates = nullptr;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; ++i)
        if ((rc = mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32)) != MPG123_OK)
            return library_error(mh.get(), rc).context("create MP3 decoder");
    return mh;
}

// One MPEG audio frame header: what identifies its stream and the frame's length in bytes.
struct FrameHeader {
    uint8_t version = 0;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    uint8_t layer = 0;    // 3 layer I, 2 layer II, 1 layer III
    uint32_t sample_rate = 0;
    uint32_t length = 0;
};

constexpr size_t frame_header_bytes = 4;

// Kilobits per second by bitrate index 1 to 14, for MPEG-1 layers I, II, III and MPEG-2/2.5
// layers I and II/III.
constexpr uint16_t bitrates_kbps[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr uint32_t mpeg1_rates[3] = {44100, 48000, 32000};

// The header at `at`, when its four bytes are one the library decodes (no free format, no
// reserved field).
std::optional<FrameHeader> frame_header_at(std::span<const uint8_t> b, size_t at) {
    if (at + frame_header_bytes > b.size()) return std::nullopt;
    const uint8_t b1 = b[at + 1], b2 = b[at + 2], b3 = b[at + 3];
    if (b[at] != 0xFF || (b1 & 0xE0) != 0xE0) return std::nullopt;
    FrameHeader h;
    h.version = (b1 >> 3) & 3;
    h.layer = (b1 >> 1) & 3;
    const unsigned bitrate_index = b2 >> 4, rate_index = (b2 >> 2) & 3, padding = (b2 >> 1) & 1;
    if (h.version == 1 || h.layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3 ||
        (b3 & 3) == 2)
        return std::nullopt;
    const bool mpeg1 = h.version == 3;
    const int table = mpeg1 ? 3 - h.layer : (h.layer == 3 ? 3 : 4);
    const uint32_t bitrate = uint32_t{bitrates_kbps[table][bitrate_index - 1]} * 1000;
    h.sample_rate = mpeg1_rates[rate_index] >> (mpeg1 ? 0 : h.version == 2 ? 1 : 2);
    if (h.layer == 3) h.length = (12 * bitrate / h.sample_rate + padding) * 4;
    else if (h.layer == 1 && !mpeg1) h.length = 72 * bitrate / h.sample_rate + padding;
    else h.length = 144 * bitrate / h.sample_rate + padding;
    return h;
}

// Whether a frame starts at `at` that the next one follows (or the input ends with).
bool stream_starts_at(std::span<const uint8_t> b, size_t at) {
    const auto first = frame_header_at(b, at);
    if (!first) return false;
    const size_t next_at = at + first->length;
    if (next_at == b.size()) return true;
    const auto next = frame_header_at(b, next_at);
    return next && next->version == first->version && next->layer == first->layer &&
           next->sample_rate == first->sample_rate;
}

// Past a leading ID3v2 tag (its footer included), else 0.
size_t past_id3v2(std::span<const uint8_t> b) {
    constexpr size_t id3_header_bytes = 10;
    if (b.size() < id3_header_bytes || std::memcmp(b.data(), "ID3", 3) != 0) return 0;
    uint64_t size = 0;
    for (size_t i = 6; i < 10; ++i) size = size << 7 | (b[i] & 0x7F);
    const uint64_t end = id3_header_bytes + size + ((b[5] & 0x10) ? id3_header_bytes : 0);
    return size_t(std::min<uint64_t>(end, b.size()));
}

}  // namespace

std::optional<size_t> find_mpeg_audio(std::span<const uint8_t> bytes) {
    for (size_t at = past_id3v2(bytes); at + frame_header_bytes <= bytes.size(); ++at) {
        const auto* sync = static_cast<const uint8_t*>(std::memchr(bytes.data() + at, 0xFF, bytes.size() - at));
        if (!sync) break;
        at = size_t(sync - bytes.data());
        if (stream_starts_at(bytes, at)) return at;
    }
    return std::nullopt;
}

Result<std::vector<float>> decode_mp3(std::span<const uint8_t> bytes, uint32_t output_rate) {
    if (output_rate == 0) return Error("audio sample rate must be nonzero");
    if (bytes.size() > MP3_INPUT_BUDGET_BYTES) return Error("MP3 input exceeds byte budget");

    // Bytes before the first frame (after a tag, or where a file was cut) are not the stream:
    // the library is given it from its first frame. An input whose frames follow at once is
    // given whole, its tag read as the library reads it.
    if (const auto start = find_mpeg_audio(bytes); start && *start != 0 && *start != past_id3v2(bytes))
        bytes = bytes.subspan(*start);
    OwnedSource source;
    try {
        source.bytes.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return Error::msg("cannot allocate {} bytes", bytes.size()).context("copy MP3 input");
    }
    Mpg123 mh = TRY(make_decoder());
    int rc = mpg123_replace_reader_handle(mh.get(), read_source, seek_source, nullptr);
    if (rc != MPG123_OK) return library_error(mh.get(), rc).context("probe MP3");
    // The probe: open, skip a leading ID3v2 tag and parse up to the first frame's format.
    if ((rc = mpg123_open_handle(mh.get(), &source)) != MPG123_OK) return library_error(mh.get(), rc).context("probe MP3");
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    rc = mpg123_getformat(mh.get(), &rate, &channels, &encoding);
    if (rc == MPG123_DONE || rc == MPG123_NEED_MORE) return Error("no MPEG audio frame found").context("probe MP3");
    // A frame header was found, but the input ends inside that first frame.
    const bool ended = rc != MPG123_OK && ended_inside_frame(mh.get(), source);
    if (rc != MPG123_OK && !ended) return library_error(mh.get(), rc).context("probe MP3");

    std::vector<float> samples;
    uint32_t stream_rate = 0;  // set by the first decoded frame
    while (!ended) {
        unsigned char* audio = nullptr;
        size_t audio_bytes = 0;
        off_t frame_number = 0;
        rc = mpg123_decode_frame(mh.get(), &frame_number, &audio, &audio_bytes);
        if (rc == MPG123_DONE || rc == MPG123_NEED_MORE) break;
        if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT && ended_inside_frame(mh.get(), source)) break;
        if (rc == MPG123_NEW_FORMAT) {
            rc = mpg123_getformat(mh.get(), &rate, &channels, &encoding);
            if (rc != MPG123_OK) return library_error(mh.get(), rc).context("decode MP3 packet");
            if (rate <= 0 || (channels != 1 && channels != 2) || encoding != MPG123_ENC_FLOAT_32)
                return Error("invalid MP3 audio format");
            if (stream_rate != 0 && uint32_t(rate) != stream_rate) return Error("MP3 sample rate changes midstream");
            continue;
        }
        if (rc != MPG123_OK)
            return library_error(mh.get(), rc).context(is_reader_error(mh.get()) ? "read MP3 packet" : "decode MP3 packet");
        if (rate <= 0 || (channels != 1 && channels != 2)) return Error("invalid MP3 audio format");
        if (stream_rate != 0 && uint32_t(rate) != stream_rate) return Error("MP3 sample rate changes midstream");

        const uint64_t frames = audio_bytes / sizeof(float) / uint64_t(channels);
        if (frames > UINT64_MAX - samples.size()) return Error("MP3 sample count overflow");
        const uint64_t total = samples.size() + frames;
        TRY(check_pcm_budget(total, uint32_t(rate), output_rate));
        TRY(reserve_samples(samples, total, "allocate MP3 PCM"));
        // The library's buffer is only aligned for bytes: copy each sample out.
        for (uint64_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c) {
                float v;
                std::memcpy(&v, audio + (f * uint64_t(channels) + uint64_t(c)) * sizeof(float), sizeof v);
                sum += v;
            }
            const float mean = sum / float(channels);
            if (!std::isfinite(mean)) return Error("non-finite MP3 PCM");
            samples.push_back(mean);
        }
        stream_rate = uint32_t(rate);
    }
    // With one MPEG stream there is always one track, so "MP3 has no audio track" cannot occur.
    if (samples.empty()) return Error("MP3 contained no decoded audio");
    TRY(check_some_samples(samples.size(), stream_rate, output_rate));
    return resample_linear(std::move(samples), stream_rate, output_rate);
}

}  // namespace quorvane::audio
