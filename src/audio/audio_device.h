#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"

namespace quorvane::audio {

struct DeviceFormat {
    uint32_t rate = 48000;  // frames per second
    uint16_t channels = 2;
};

// Fills one buffer of interleaved f32 samples; called on the device's own thread.
using FillBuffer = std::function<void(std::span<float> interleaved)>;

// A running output stream. Destroying it stops the device and joins its thread.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual DeviceFormat format() const = 0;
    // The stream's failure once it stopped for good (device removed and the like), else
    // nothing. Frame thread; cheap enough to ask once per frame.
    virtual std::optional<std::string> stream_error() = 0;
};

// Opens and starts the output with `fill` as its callback; an error when no device is usable.
using AudioDeviceOpener = std::function<Result<std::unique_ptr<AudioDevice>>(FillBuffer fill)>;

// The system's default output through SDL2 audio: its preferred rate and channels, else
// 48,000 Hz stereo; f32 samples.
Result<std::unique_ptr<AudioDevice>> open_sdl_audio_device(FillBuffer fill);

}  // namespace quorvane::audio
