#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// A device without hardware for tests: the test calls `render` with a buffer where a device
// thread would, and may report a stream error.
class TestAudioBackend {
public:
    explicit TestAudioBackend(DeviceFormat format) : m_format(format) {}
    // An opener whose devices this backend drives; `refuse` makes opening fail.
    AudioDeviceOpener opener(bool refuse = false);
    // Runs the open device's callback over `out`; false when no device is open.
    bool render(std::span<float> out);
    void fail_stream(std::string description);
    bool device_open() const;

private:
    friend class TestAudioDevice;
    DeviceFormat m_format;
    mutable std::mutex m_mutex;
    FillBuffer m_fill;                   // guarded by m_mutex; empty while no device is open
    std::optional<std::string> m_error;  // guarded by m_mutex
};

}  // namespace quorvane::audio
