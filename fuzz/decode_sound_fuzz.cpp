// libFuzzer entry for decode_sound: any bytes, at the two common output rates and a rate that
// makes every road resample. A crash, a sanitizer report or a hang is a fault; an error is not.
// So is a sound past the PCM budget, or a WAV whose headers promised a sample count (what the
// sound budget reserves before the decode) far from what the decode gave.
#include <cstddef>
#include <cstdint>

#include "audio/sound_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    for (uint32_t rate : {48000u, 44100u, 8000u}) {
        auto samples = quorvane::audio::decode_sound(bytes, rate);
        if (!samples.ok()) continue;
        if (samples->size() > quorvane::audio::PCM_BUDGET_SAMPLES) __builtin_trap();
        if (auto promised = quorvane::audio::decoded_sample_count(bytes, rate))
            if (*promised + 1 < samples->size() || samples->size() + 1 < *promised) __builtin_trap();
    }
    return 0;
}
