// Cost of the output callback: 64 voices mixed into 10 ms buffers of 48 kHz stereo, as a share
// of one core (the CPU time of one buffer over its 10 ms of audio), with fixed pans and with
// every voice sliding its pan.
#include <cstdio>
#include <ctime>
#include <vector>

#include "audio/mixer.h"

namespace {

using namespace quorvane::audio;

constexpr uint32_t rate = 48000;
constexpr uint16_t channels = 2;
constexpr size_t buffer_frames = rate / 100;  // 10 ms
constexpr int voice_count = 64;
constexpr int buffers = 6000;                 // one minute of audio

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void run(const char* name, uint64_t slide_frames) {
    Mixer mixer;
    {
        std::lock_guard lock(mixer.mutex);
        std::vector<float> samples(rate * 2);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 200) / 200.0f - 0.5f;
        const uint32_t sound = mixer.state.sounds.insert(SoundSlot{std::make_shared<const std::vector<float>>(std::move(samples)), false});
        for (int v = 0; v < voice_count; ++v) {
            const float pan = float(v) / voice_count * 2.0f - 1.0f;
            // A slide longer than the run keeps every voice sliding to the end.
            play_voice_locked(mixer.state, {.sound = sound, .volume = 0.1f, .pan_start = pan, .pan_end = -pan,
                                            .slide_frames = slide_frames, .looping = true});
        }
    }
    std::vector<float> out(buffer_frames * channels);
    const double start = cpu_seconds();
    for (int b = 0; b < buffers; ++b) mix_voices(mixer, out, channels);
    const double spent = cpu_seconds() - start;
    const double audio_seconds = double(buffers) * buffer_frames / rate;
    std::printf("%-22s %d voices, 10 ms buffers: %6.2f %% of one core  (%.1f us per buffer)\n", name, voice_count,
                100.0 * spent / audio_seconds, spent / buffers * 1e6);
}

}  // namespace

int main() {
    run("fixed pans", 0);
    run("sliding pans", uint64_t(rate) * 3600);
    return 0;
}
