#pragma once
#include <cstdint>
#include <memory>

#include "audio/audio_device.h"
#include "audio/audio_functions.h"
#include "audio/mixer.h"
#include "audio/sound_loader.h"

namespace quorvane::audio {

// The open output: the mixer shared with the device's callback and the loaders, the running
// stream and the loaders. Absent (null) whenever no device could be opened.
class AudioEngine final : public AudioOutput {
public:
    static std::unique_ptr<AudioEngine> open(const AudioDeviceOpener& opener);
    // Stops the stream first (no callback runs after it), then closes the loader queue and joins
    // the loaders, each after at most the decode it has in hand.
    ~AudioEngine() override;

    Mixer& mixer() { return *m_mixer; }
    // The mixer outlives the engine for whoever keeps this (the loaders and the callback do).
    std::shared_ptr<Mixer> shared_mixer() const { return m_mixer; }
    uint32_t output_rate() const { return m_output_rate; }
    uint16_t channels() const { return m_channels; }
    // Guest thread; false when no loader can take the job.
    bool queue(SoundJob job) { return m_loaders && m_loaders->push(std::move(job)); }
    // Guest thread: the sharing of SoundLoaders; nothing shared without loaders.
    SharedSound share(const SoundFileKey& key, uint32_t handle) {
        return m_loaders ? m_loaders->share(key, handle) : SharedSound{};
    }
    std::vector<uint32_t> abandon(const SoundFileKey& key) {
        return m_loaders ? m_loaders->abandon(key) : std::vector<uint32_t>{};
    }
    // Frame thread, once per frame: logs the stream's failure once.
    void check_stream();

private:
    AudioEngine() = default;

    std::shared_ptr<Mixer> m_mixer;
    uint32_t m_output_rate = 0;
    uint16_t m_channels = 0;
    bool m_stream_failed = false;
    std::unique_ptr<SoundLoaders> m_loaders;
    std::unique_ptr<AudioDevice> m_device;  // last: stopped before the loaders and the mixer go
};

}  // namespace quorvane::audio
