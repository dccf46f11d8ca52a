// Cost of the output callback: 64 voices mixed into 10 ms buffers of 48 kHz stereo, as a share
// of one core (the CPU time of one buffer over its 10 ms of audio), with fixed pans and with
// every voice sliding its pan, the two run in turns; then the median of each and their ratio.
#include <cstdio>
#include <ctime>
#include <vector>

#include "audio/mixer.h"
#include "bench_stats.h"

namespace {

using namespace quorvane::audio;

constexpr uint32_t rate = 48000;
constexpr uint16_t channels = 2;
constexpr size_t buffer_frames = rate / 100;  // 10 ms
constexpr int voice_count = 64;
constexpr int buffers = 6000;                 // one minute of audio
constexpr int rounds = 5;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Percent of one core.
double run(const char* name, uint64_t slide_frames) {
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
    return 100.0 * spent / audio_seconds;
}

}  // namespace

int main() {
    std::vector<double> fixed, sliding;
    for (int round = 0; round < rounds; ++round) {
        fixed.push_back(run("fixed pans", 0));
        sliding.push_back(run("sliding pans", uint64_t(rate) * 3600));
    }
    const double f = quorvane::bench::median(fixed), s = quorvane::bench::median(sliding);
    std::printf("medians of %d rounds: fixed %.2f %%, sliding %.2f %% (target <= 2 %%), sliding / fixed %.2f\n", rounds,
                f, s, s / f);
    return 0;
}
