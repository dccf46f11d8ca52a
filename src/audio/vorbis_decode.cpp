// The Ogg Vorbis road of decode_sound, over libvorbisfile.
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/sound_decode.h"

namespace quorvane::audio {
namespace {

// Reads the input where it lies, front to back. No seek callback: opening a seekable stream
// scans the whole file for links, and on a damaged file that scan leaks in libvorbisfile 1.3.7
// (tests/fixtures/audio/vorbis_open_scan_leak.ogg). Read as a stream, the first link's headers
// are read at opening and each later link's when the reader meets it.
struct MemorySource {
    std::span<const uint8_t> bytes;
    size_t at = 0;
};

size_t read_memory(void* out, size_t size, size_t count, void* source) {
    auto* s = static_cast<MemorySource*>(source);
    if (size == 0) return 0;
    const size_t items = std::min(count, (s->bytes.size() - s->at) / size);
    std::memcpy(out, s->bytes.data() + s->at, items * size);
    s->at += items * size;
    return items;
}

const char* vorbis_error_text(int code) {
    switch (code) {
        case OV_FALSE: return "no data available";
        case OV_EOF: return "unexpected end of stream";
        case OV_HOLE: return "damaged or missing pages in the stream";
        case OV_EREAD: return "read from the input failed";
        case OV_EFAULT: return "internal decoder fault";
        case OV_EIMPL: return "stream uses a feature the decoder lacks";
        case OV_EINVAL: return "invalid decoder state";
        case OV_ENOTVORBIS: return "not Vorbis data";
        case OV_EBADHEADER: return "invalid Vorbis header";
        case OV_EVERSION: return "unsupported Vorbis version";
        case OV_ENOTAUDIO: return "packet is not audio";
        case OV_EBADPACKET: return "invalid packet";
        case OV_EBADLINK: return "damaged link in the chained stream";
        case OV_ENOSEEK: return "stream is not seekable";
        default: return "unknown decoder error";
    }
}

// Owns an opened OggVorbis_File; a failed open leaves nothing to clear.
class VorbisFile {
public:
    VorbisFile() = default;
    ~VorbisFile() {
        if (m_open) ov_clear(&m_file);
    }
    VorbisFile(const VorbisFile&) = delete;
    VorbisFile& operator=(const VorbisFile&) = delete;

    int open(MemorySource* source) {
        const ov_callbacks callbacks{read_memory, nullptr, nullptr, nullptr};
        const int rc = ov_open_callbacks(source, &m_file, nullptr, 0, callbacks);
        m_open = rc == 0;
        return rc;
    }
    OggVorbis_File* get() { return &m_file; }

private:
    OggVorbis_File m_file{};
    bool m_open = false;
};

// 4,096 frames of stereo 16-bit per read: libvorbisfile hands out at most one packet's worth.
constexpr size_t read_chunk_bytes = 16384;

}  // namespace

Result<std::vector<float>> decode_vorbis(std::span<const uint8_t> bytes, uint32_t output_rate) {
    MemorySource source{bytes};
    VorbisFile file;
    if (int rc = file.open(&source); rc != 0) return Error::msg("OGG parse error: {}", vorbis_error_text(rc));
    const vorbis_info* info = ov_info(file.get(), -1);
    if (!info) return Error::msg("OGG parse error: {}", vorbis_error_text(OV_EBADHEADER));
    // Later links of a chained stream keep the first link's channel count and rate.
    const uint32_t channels = uint8_t(info->channels);
    const uint32_t stream_rate = uint32_t(info->rate);
    if (info->channels <= 0 || channels == 0) return Error("OGG channels must be nonzero");
    if (output_rate == 0 || info->rate <= 0) return Error("sample rates must be nonzero");

    std::vector<float> samples;
    std::array<int16_t, read_chunk_bytes / 2> pcm;
    const float channel_count = float(channels);
    for (;;) {
        int link = 0;
        const int link_before = file.get()->current_link;
        const long got = ov_read(file.get(), reinterpret_cast<char*>(pcm.data()), int(read_chunk_bytes), /*bigendianp=*/0,
                                 /*word=*/2, /*sgned=*/1, &link);
        if (got == 0) break;
        // Entering the next link of a chained stream, the stream reader pages the new link's
        // first page in twice and reports the repeat as a hole; the audio itself is whole. A
        // hole anywhere else is damage.
        if (got == OV_HOLE && file.get()->current_link != link_before) continue;
        if (got < 0) return Error::msg("Vorbis decode error: {}", vorbis_error_text(int(got)));
        const uint64_t frames = uint64_t(got) / 2 / channels;
        const uint64_t total = samples.size() + frames;
        TRY(check_pcm_budget(total, stream_rate, output_rate));
        TRY(reserve_samples(samples, total, "allocate decoded OGG"));
        for (uint64_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (uint32_t c = 0; c < channels; ++c) sum += float(pcm[f * channels + c]) / 32768.0f;
            samples.push_back(sum / channel_count);
        }
    }
    TRY(check_some_samples(samples.size(), stream_rate, output_rate));
    return resample_linear(std::move(samples), stream_rate, output_rate);
}

}  // namespace quorvane::audio
