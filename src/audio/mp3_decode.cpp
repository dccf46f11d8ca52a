// The MP3 road of decode_sound, over libmpg123.
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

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

}  // namespace

Result<std::vector<float>> decode_mp3(std::span<const uint8_t> bytes, uint32_t output_rate) {
    if (output_rate == 0) return Error("audio sample rate must be nonzero");
    if (bytes.size() > MP3_INPUT_BUDGET_BYTES) return Error("MP3 input exceeds byte budget");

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
    return resample_linear(std::move(samples), stream_rate, output_rate);
}

}  // namespace quorvane::audio
