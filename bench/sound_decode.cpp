// Decode speed of decode_sound: seconds of audio decoded per second of CPU for WAV, Ogg Vorbis
// and MP3, each to 48 kHz mono, and the resampler alone from 44,100 to 48,000 Hz.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "audio/sound_decode.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t output_rate = 48000;
constexpr double min_cpu_seconds = 1.0;  // per measurement, so one run is not all start-up

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// `seconds` of a 16-bit stereo tone at `rate`.
std::vector<uint8_t> stereo_wav(uint32_t rate, uint32_t seconds) {
    const uint32_t frames = rate * seconds;
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    put_u32(b, 36 + frames * 4);
    for (char c : std::string_view("WAVEfmt ")) b.push_back(uint8_t(c));
    put_u32(b, 16);
    put_u32(b, 1 | 2 << 16);
    put_u32(b, rate);
    put_u32(b, rate * 4);
    put_u32(b, 4 | 16 << 16);
    for (char c : std::string_view("data")) b.push_back(uint8_t(c));
    put_u32(b, frames * 4);
    for (uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c) {
            const auto s = int16_t(std::lround(12000.0 * std::sin(f * (c ? 0.031 : 0.047))));
            b.push_back(uint8_t(s));
            b.push_back(uint8_t(uint16_t(s) >> 8));
        }
    return b;
}

// Repeats `decode` until a second of CPU has passed; prints the audio seconds it turned out
// per CPU second.
template <typename Decode>
void measure(const char* name, double audio_seconds, Decode decode) {
    int runs = 0;
    const double start = cpu_seconds();
    double spent = 0;
    do {
        if (!decode()) std::exit(1);
        ++runs;
        spent = cpu_seconds() - start;
    } while (spent < min_cpu_seconds);
    std::printf("%-26s %8.0f s of audio per CPU second  (%d runs of %.1f s in %.2f s)\n", name,
                audio_seconds * runs / spent, runs, audio_seconds, spent);
}

void decode_file(const char* name, const std::vector<uint8_t>& bytes, double audio_seconds) {
    measure(name, audio_seconds, [&] {
        auto slot = quorvane::audio::decode_sound(bytes, output_rate);
        if (!slot.ok()) std::fprintf(stderr, "%s: %s\n", name, slot.error().to_string().c_str());
        return slot.ok();
    });
}

}  // namespace

int main() {
    namespace test = quorvane::test;
    decode_file("wav 44.1 kHz stereo -> 48k", stereo_wav(44100, 10), 10.0);
    decode_file("ogg 44.1 kHz stereo -> 48k", test::read_bytes(test::fixture_source("audio/bench_chord.ogg")), 2.0);
    decode_file("mp3 44.1 kHz stereo -> 48k", test::read_bytes(test::fixture_source("audio/bench_chord.mp3")), 2.0);
    const std::vector<float> mono(44100 * 10, 0.25f);
    measure("resample 44,100 -> 48,000", 10.0, [&] {
        return quorvane::audio::resample_linear(mono, 44100, output_rate).ok();
    });
    return 0;
}
