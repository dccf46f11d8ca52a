#pragma once
// An audio device without hardware, for the tests of the mixer, the sound loader and the audio
// host functions.
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/audio_device.h"

namespace quorvane::test {

// The test calls `render` with a buffer where a device thread would, and may report a stream
// error.
class TestAudioBackend {
public:
    explicit TestAudioBackend(audio::DeviceFormat format) : m_format(format) {}
    // An opener whose devices this backend drives; `refuse` makes opening fail.
    audio::AudioDeviceOpener opener(bool refuse = false);
    // Runs the open device's callback over `out`; false when no device is open.
    bool render(std::span<float> out);
    void fail_stream(std::string description);
    bool device_open() const;

private:
    friend class TestAudioDevice;
    audio::DeviceFormat m_format;
    mutable std::mutex m_mutex;
    audio::FillBuffer m_fill;            // guarded by m_mutex; empty while no device is open
    std::optional<std::string> m_error;  // guarded by m_mutex
};

}  // namespace quorvane::test
