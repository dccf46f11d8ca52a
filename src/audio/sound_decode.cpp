#include "audio/sound_decode.h"

#include <cstring>

#include "audio/wav_reader.h"

namespace quorvane::audio {
namespace {

enum class Road { Vorbis, Mp3, Wav };

Road sniff(std::span<const uint8_t> b) {
    if (b.size() >= 4 && std::memcmp(b.data(), "OggS", 4) == 0) return Road::Vorbis;
    if (b.size() >= 3 && std::memcmp(b.data(), "ID3", 3) == 0) return Road::Mp3;
    // An MPEG audio frame sync: eleven set bits.
    if (b.size() >= 2 && b[0] == 0xFF && b[1] >= 0xE0) return Road::Mp3;
    return Road::Wav;
}

}  // namespace

Result<SoundSlot> decode_sound(std::span<const uint8_t> bytes, uint32_t output_rate) {
    if (bytes.size() > max_sound_file_bytes)
        return Error::msg("sound data is {} bytes; the limit is {}", bytes.size(), max_sound_file_bytes);
    SoundSlot slot;
    switch (sniff(bytes)) {
        case Road::Vorbis: slot.samples = TRY(decode_vorbis(bytes, output_rate)); break;
        case Road::Mp3: slot.samples = TRY(decode_mp3(bytes, output_rate)); break;
        case Road::Wav: slot.samples = TRY(decode_wav(bytes, output_rate)); break;
    }
    return slot;
}

}  // namespace quorvane::audio
