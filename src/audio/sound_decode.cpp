/*
 * Picks a decoder from the content of a sound's bytes and ties decoded samples to their share of
 * the sound budget. sniff serves both decoded_sample_count and decode_sound, so a size told in
 * advance belongs to the road that then decodes. A caller may reserve that size first and hand the
 * reservation to counted_samples, which trims or replaces it once the real size is known.
 */
#include "audio/sound_decode.h"

#include <cstring>

#include <fmt/format.h>

#include "audio/wav_reader.h"
#include "core/memory_budget.h"

namespace quorvane::audio {
namespace {

constexpr std::string_view log_target = "runtime::audio";

enum class Road { Vorbis, Mp3, Wav };

Road sniff(std::span<const uint8_t> b) {
    if (b.size() >= 4 && std::memcmp(b.data(), "OggS", 4) == 0) return Road::Vorbis;
    if (b.size() >= 3 && std::memcmp(b.data(), "ID3", 3) == 0) return Road::Mp3;
    // An MPEG audio frame sync: eleven set bits.
    if (b.size() >= 2 && b[0] == 0xFF && b[1] >= 0xE0) return Road::Mp3;
    // Tested before the scan below, so that audio data resembling MPEG frames cannot turn a RIFF
    // file into an MP3.
    if (b.size() >= 4 && std::memcmp(b.data(), "RIFF", 4) == 0) return Road::Wav;
    // Unrecognised bytes take the WAV road, whose header checks then give the error.
    return find_mpeg_audio(b) ? Road::Mp3 : Road::Wav;
}

}  // namespace

std::optional<core::ByteReservation> reserve_sound_bytes(uint64_t bytes, std::string_view what) {
    core::ByteBudget& budget = core::sound_budget();
    auto held = budget.reserve(bytes);
    if (!held) budget.note_refusal(fmt::format("{} refused: {}", what, budget.refusal(bytes)));
    return held;
}

std::optional<uint64_t> decoded_sample_count(std::span<const uint8_t> bytes, uint32_t output_rate) {
    if (sniff(bytes) != Road::Wav) return std::nullopt;
    return wav_sample_count(bytes, output_rate);
}

std::optional<SoundSamples> counted_samples(std::vector<float> samples, std::string_view what,
                                            core::ByteReservation held) {
    // Decoders grow their output by doubling: what is kept, and counted, is the samples alone.
    samples.shrink_to_fit();
    const uint64_t bytes = uint64_t(samples.size()) * sizeof(float);
    if (held.bytes() >= bytes) {
        held.shrink_to(bytes);
    } else {
        // The smaller reservation goes back first, or the sound would count twice: holding 1,000
        // bytes while asking for 4,000 would need room for 5,000.
        held.reset();
        auto taken = reserve_sound_bytes(bytes, what);
        if (!taken) return std::nullopt;
        held = std::move(*taken);
    }
    // The samples and their reservation live and go together; the pointer names the samples.
    struct Counted {
        std::vector<float> samples;
        core::ByteReservation reservation;
    };
    auto counted = std::make_shared<const Counted>(Counted{std::move(samples), std::move(held)});
    // The aliasing constructor shares ownership of the whole Counted, so the reservation lasts
    // until the last copy of this pointer is gone.
    return SoundSamples(counted, &counted->samples);
}

void report_sound_refusals() { core::sound_budget().report_refusals(log_target); }

Result<std::vector<float>> decode_sound(std::span<const uint8_t> bytes, uint32_t output_rate) {
    // Comes before sniff, which may search the input for MPEG frames; a file of exactly the limit
    // passes.
    if (bytes.size() > max_sound_file_bytes)
        return Error::msg("sound data is {} bytes; the limit is {}", bytes.size(), max_sound_file_bytes);
    switch (sniff(bytes)) {
        case Road::Vorbis: return decode_vorbis(bytes, output_rate);
        case Road::Mp3: return decode_mp3(bytes, output_rate);
        case Road::Wav: return decode_wav(bytes, output_rate);
    }
    return Error("unknown sound format");
}

}  // namespace quorvane::audio
