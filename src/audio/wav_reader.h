#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"

namespace quorvane::audio {

// Our own RIFF/WAVE reader: integer PCM of 8 or 16 bits, or WAVE_FORMAT_EXTENSIBLE with integer
// PCM of 8, 16, 24 or 32 bits or float of 32 or 64; any channel count, folded to mono (the mean
// of each frame) and resampled to `output_rate`. The chunk walk runs to the end of the input;
// every size is checked against the input before it is read; a second "fmt " chunk is refused,
// and so is a sound that would have no samples at the output rate. Any thread.
Result<std::vector<float>> decode_wav(std::span<const uint8_t> bytes, uint32_t output_rate);
// The samples decode_wav would give, from the headers alone (the resampled count may be off by
// one); nothing when the bytes are no WAV file it reads.
std::optional<uint64_t> wav_sample_count(std::span<const uint8_t> bytes, uint32_t output_rate);

}  // namespace quorvane::audio
