#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/resampler.h"  // PCM_BUDGET_SAMPLES
#include "core/memory_budget.h"
#include "core/result.h"

namespace quorvane::audio {

// The largest input the MP3 road copies for its decoder.
constexpr uint64_t MP3_INPUT_BUDGET_BYTES = uint64_t(64) << 20;
// The largest sound file any road accepts, checked before anything is copied or read: it bounds
// what a loader or `sound_load` holds while a sound decodes (the PCM budget bounds the output).
constexpr uint64_t max_sound_file_bytes = uint64_t(256) << 20;

// Decoded samples: mono, one per frame at the output rate. Shared by every sound made from one
// file, and counted against the process-wide sound budget while they live.
using SoundSamples = std::shared_ptr<const std::vector<float>>;

// One entry of the sound table. Loading: no samples, `loading` set; ready: samples; failed:
// neither.
struct SoundSlot {
    SoundSamples samples;
    bool loading = false;
    bool ready() const { return samples && !samples->empty(); }
};

// `samples` counted against the sound budget, with what `held` reserved for them before the
// decode (an empty reservation when nothing was); none when they would pass it, with a refusal
// naming `what` noted for the frame thread to report (report_sound_refusals). Any thread.
std::optional<SoundSamples> counted_samples(std::vector<float> samples, std::string_view what,
                                            core::ByteReservation held = {});
// The budget's reservation for `bytes` of samples; none, with the refusal noted, when they would
// pass it. Lets a loader refuse a sound whose size its headers tell before decoding it.
std::optional<core::ByteReservation> reserve_sound_bytes(uint64_t bytes, std::string_view what);
// The samples decode_sound would give, when the headers tell (WAV); nothing otherwise.
std::optional<uint64_t> decoded_sample_count(std::span<const uint8_t> bytes, uint32_t output_rate);
// Frame thread, once a frame: the refusals since the last frame, in one warning.
void report_sound_refusals();

// Turns the bytes of an Ogg Vorbis, MP3 or RIFF/WAVE file into mono f32 samples at
// `output_rate`, telling the formats apart by their first bytes, or else by MPEG audio frames
// further in (an MP3 with other bytes before its first frame). Either the whole sound or an
// error that says what is wrong with the data; logs nothing. Any thread, several at once.
Result<std::vector<float>> decode_sound(std::span<const uint8_t> bytes, uint32_t output_rate);

// Where the MPEG audio stream of `bytes` starts: the first frame header (past a leading ID3v2
// tag) that the next frame's header follows, or that the input ends with. Nothing when there is
// none.
std::optional<size_t> find_mpeg_audio(std::span<const uint8_t> bytes);

// The two library roads (the WAV road is in wav_reader.h). The MP3 road starts at
// find_mpeg_audio's frame when bytes come before it.
Result<std::vector<float>> decode_vorbis(std::span<const uint8_t> bytes, uint32_t output_rate);
Result<std::vector<float>> decode_mp3(std::span<const uint8_t> bytes, uint32_t output_rate);

}  // namespace quorvane::audio
