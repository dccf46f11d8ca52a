#include "audio/audio_engine.h"

#include <atomic>

#include "core/log.h"

namespace quorvane::audio {
namespace {
constexpr std::string_view log_target = "runtime::audio";
}  // namespace

std::unique_ptr<AudioEngine> AudioEngine::open(const AudioDeviceOpener& opener) {
    if (!opener) return nullptr;
    std::unique_ptr<AudioEngine> engine(new AudioEngine());
    engine->m_mixer = std::make_shared<Mixer>();
    // The callback learns the channel count once the device has told it; until then (the
    // device may call back before open returns) it mixes nothing.
    auto channels = std::make_shared<std::atomic<uint16_t>>(0);
    auto device = opener([mixer = engine->m_mixer, channels](std::span<float> out) {
        mix_voices(*mixer, out, channels->load(std::memory_order_acquire));
    });
    // Without a device the system runs silent; the reason is not worth a line.
    if (!device.ok()) return nullptr;
    engine->m_device = std::move(device).value();
    const DeviceFormat format = engine->m_device->format();
    if (format.rate == 0 || format.channels == 0) return nullptr;
    engine->m_output_rate = format.rate;
    engine->m_channels = format.channels;
    channels->store(format.channels, std::memory_order_release);
    engine->m_loaders = SoundLoaders::start(engine->m_mixer, format.rate);
    return engine;
}

AudioEngine::~AudioEngine() {
    m_device.reset();
    m_loaders.reset();
}

void AudioEngine::check_stream() {
    if (m_stream_failed || !m_device) return;
    if (auto error = m_device->stream_error()) {
        m_stream_failed = true;
        log::error(log_target, "audio stream error: {}", *error);
    }
}

}  // namespace quorvane::audio
