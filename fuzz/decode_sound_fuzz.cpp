// libFuzzer entry for decode_sound: any bytes, at the two common output rates and a rate that
// makes every road resample. A crash, a sanitizer report or a hang is a fault; an error is not.
#include <cstddef>
#include <cstdint>

#include "audio/sound_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    for (uint32_t rate : {48000u, 44100u, 8000u}) {
        auto slot = quorvane::audio::decode_sound(bytes, rate);
        if (slot.ok() && slot->loading) __builtin_trap();
    }
    return 0;
}
