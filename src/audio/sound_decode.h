#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "audio/resampler.h"  // PCM_BUDGET_SAMPLES
#include "core/result.h"

namespace quorvane::audio {

// The largest input the MP3 road copies for its decoder.
constexpr uint64_t MP3_INPUT_BUDGET_BYTES = uint64_t(64) << 20;
// The largest sound file any road accepts, checked before anything is copied or read: it bounds
// what a loader or `sound_load` holds while a sound decodes (the PCM budget bounds the output).
constexpr uint64_t max_sound_file_bytes = uint64_t(256) << 20;

// One entry of the sound table. Loading: no samples, `loading` set; ready: samples; failed:
// neither.
struct SoundSlot {
    std::vector<float> samples;  // mono, one per frame at the output rate
    bool loading = false;
};

// Turns the bytes of an Ogg Vorbis, MP3 or RIFF/WAVE file into mono f32 samples at
// `output_rate`, telling the formats apart by their first bytes. Either the whole sound or an
// error that says what is wrong with the data; logs nothing. Any thread, several at once.
Result<SoundSlot> decode_sound(std::span<const uint8_t> bytes, uint32_t output_rate);

// The two library roads (the WAV road is in wav_reader.h).
Result<std::vector<float>> decode_vorbis(std::span<const uint8_t> bytes, uint32_t output_rate);
Result<std::vector<float>> decode_mp3(std::span<const uint8_t> bytes, uint32_t output_rate);

}  // namespace quorvane::audio
