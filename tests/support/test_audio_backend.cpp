/*
 * Stands in for sound hardware: opening a device stores its fill callback in the backend, render
 * runs that callback on the caller's thread, and destroying the device clears it. Devices and
 * openers refer to the backend, so it must outlive them.
 */
#include "support/test_audio_backend.h"

#include <memory>

namespace quorvane::test {

class TestAudioDevice final : public audio::AudioDevice {
public:
    explicit TestAudioDevice(TestAudioBackend& backend) : m_backend(backend) {}
    ~TestAudioDevice() override {
        std::lock_guard lock(m_backend.m_mutex);
        m_backend.m_fill = nullptr;
    }
    audio::DeviceFormat format() const override { return m_backend.m_format; }
    std::optional<std::string> stream_error() override {
        std::lock_guard lock(m_backend.m_mutex);
        return m_backend.m_error;
    }

private:
    TestAudioBackend& m_backend;
};

audio::AudioDeviceOpener TestAudioBackend::opener(bool refuse) {
    return [this, refuse](audio::FillBuffer fill) -> Result<std::unique_ptr<audio::AudioDevice>> {
        if (refuse) return Error("no audio output device");
        std::lock_guard lock(m_mutex);
        m_fill = std::move(fill);
        return std::unique_ptr<audio::AudioDevice>(new TestAudioDevice(*this));
    };
}

bool TestAudioBackend::render(std::span<float> out) {
    // The lock is held through the callback, so the callback must not call the backend or destroy
    // the device.
    std::lock_guard lock(m_mutex);
    if (!m_fill) return false;
    m_fill(out);
    return true;
}

void TestAudioBackend::fail_stream(std::string description) {
    std::lock_guard lock(m_mutex);
    // The error stays set, so devices opened later report it too.
    m_error = std::move(description);
}

bool TestAudioBackend::device_open() const {
    std::lock_guard lock(m_mutex);
    return bool(m_fill);
}

}  // namespace quorvane::test
