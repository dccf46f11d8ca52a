#include "audio/mixer.h"

#include <algorithm>
#include <cmath>

namespace quorvane::audio {
namespace {

constexpr float quarter_pi = 0.7853982f;
constexpr float mono_fold = 0.70710677f;  // keeps a centred voice at unity on one channel

struct Gains {
    float left, right;
};

// cos and sin of an angle in 0 ..= quarter_pi * 2, by polynomials in double precision with no
// fused multiply-add, so every machine gets the same bits. Over every float in that range they
// are within 1 ulp of the C library's cosf and sinf, equal on all but about one angle in a
// thousand. Straight-line code with no calls, so a loop of it vectorises.
inline Gains gains_at_angle(float angle) {
    constexpr double pi_4 = 0.78539816339744830962;
    constexpr double pi_2_hi = 1.5707963267948966;        // the double nearest pi / 2
    constexpr double pi_2_lo = 6.123233995736766e-17;     // pi / 2 - pi_2_hi
    const double x = angle;
    // Above pi / 4 the cosine of x is the sine of pi / 2 - x; the subtraction is exact and the
    // low part keeps the cosine's relative precision near a full right pan, where it is tiny.
    // Both sides are computed and one is picked, so the loop has no branch to vectorise around.
    const bool upper = x > pi_4;
    const double rest = (pi_2_hi - x) + pi_2_lo;
    const double r = upper ? rest : x;
    const double r2 = r * r;
    // Taylor series to r^9 and r^10: |r| <= pi / 4 leaves less than 3e-9 relative error, a
    // twentieth of a float's last bit.
    double sin_r = 1.0 / 362880.0;
    sin_r = sin_r * r2 - 1.0 / 5040.0;
    sin_r = sin_r * r2 + 1.0 / 120.0;
    sin_r = sin_r * r2 - 1.0 / 6.0;
    sin_r = r + r * r2 * sin_r;
    double cos_r = 1.0 / 3628800.0;
    cos_r = cos_r * r2 - 1.0 / 40320.0;
    cos_r = cos_r * r2 + 1.0 / 720.0;
    cos_r = cos_r * r2 - 1.0 / 24.0;
    cos_r = cos_r * r2 + 0.5;
    cos_r = 1.0 - r2 * cos_r;
    const float sin_f = float(sin_r), cos_f = float(cos_r);
    return {upper ? sin_f : cos_f, upper ? cos_f : sin_f};
}

float angle_of(float pan) { return (std::clamp(pan, -1.0f, 1.0f) + 1.0f) * quarter_pi; }

Gains gains_at(float pan) { return gains_at_angle(angle_of(pan)); }

float slide_pan(const Voice& v, float frames_played) {
    const float progress = std::min(1.0f, frames_played / float(v.slide_frames));
    return v.pan_start + progress * (v.pan_end - v.pan_start);
}

// A sliding voice's gains for the next frames, computed a block at a time in loops the compiler
// vectorises (a fixed count with no aliasing, as its cheap cost model needs).
constexpr size_t gain_block_frames = 64;
// Below this every frame count is exact as a float, so a block's counts are its first plus 0, 1, ...
constexpr uint64_t exact_float_frames = uint64_t{1} << 24;

struct GainBlock {
    float angle[gain_block_frames];
    float left[gain_block_frames];
    float right[gain_block_frames];
};

// Wider vectors where the processor has them: the same operations, so the same bits.
__attribute__((target_clones("avx2", "default"))) void fill_gains(GainBlock& block) {
    for (size_t i = 0; i < gain_block_frames; ++i) {
        const Gains g = gains_at_angle(block.angle[i]);
        block.left[i] = g.left;
        block.right[i] = g.right;
    }
}

void fill_block(GainBlock& block, const Voice& v) {
    if (v.frames_played < exact_float_frames - gain_block_frames) {
        const float first = float(v.frames_played);
        for (int i = 0; i < int(gain_block_frames); ++i) block.angle[i] = angle_of(slide_pan(v, first + float(i)));
    } else {
        for (size_t i = 0; i < gain_block_frames; ++i) block.angle[i] = angle_of(slide_pan(v, float(v.frames_played + i)));
    }
    fill_gains(block);
}

// Mixes one voice into the buffer; false when it ended.
bool mix_voice(Voice& v, const std::vector<float>& samples, float master, std::span<float> out, uint16_t channels) {
    const uint64_t n = samples.size();
    // While the pan cannot change within this buffer the gains are the same every frame: the
    // per-frame formula at progress 1 is pan_start + 1 * (pan_end - pan_start), not pan_end.
    const bool sliding = v.slide_frames != 0 && v.frames_played < v.slide_frames;
    Gains fixed{};
    if (!sliding) fixed = gains_at(v.slide_frames == 0 ? v.pan_end : v.pan_start + 1.0f * (v.pan_end - v.pan_start));
    GainBlock block;
    size_t block_at = gain_block_frames;  // the next unused frame of the block
    bool ended = false;
    for (size_t at = 0; at < out.size(); at += channels) {
        const size_t slice = std::min<size_t>(channels, out.size() - at);
        uint64_t k = v.position > 0.0 ? uint64_t(v.position) : 0;
        if (k >= n) {
            if (!v.looping) {
                ended = true;
                break;
            }
            v.position -= double(n);
            k = v.position > 0.0 ? uint64_t(v.position) : 0;
            if (k >= n) {
                ended = true;
                break;
            }
        }
        Gains g = fixed;
        if (sliding) {
            if (block_at == gain_block_frames) {
                fill_block(block, v);
                block_at = 0;
            }
            g = {block.left[block_at], block.right[block_at]};
            ++block_at;
        }
        const float s = samples[k] * v.volume * master;
        if (slice < 2) {
            out[at] += s * (g.left + g.right) * mono_fold;
        } else {
            out[at] += g.left * s;
            out[at + 1] += g.right * s;
        }
        v.frames_played += 1;
        v.position += double(v.rate);
    }
    return !ended;
}

}  // namespace

void mix_voices(Mixer& mixer, std::span<float> out, uint16_t channels) {
    std::fill(out.begin(), out.end(), 0.0f);
    if (channels == 0) return;
    std::unique_lock lock(mixer.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    MixerState& state = mixer.state;
    const float master = state.master_volume;
    for (size_t i = 0; i < state.voices.size();) {
        Voice& v = state.voices[i];
        if (v.paused) {
            ++i;
            continue;
        }
        const SoundSlot* sound = state.sounds.get(v.sound_handle);
        if (!sound) {
            remove_voice_locked(state, i);
            continue;
        }
        if (!sound->ready()) {
            if (sound->loading) {
                ++i;
                continue;
            }
            remove_voice_locked(state, i);
            continue;
        }
        if (!mix_voice(v, *sound->samples, master, out, channels)) {
            remove_voice_locked(state, i);
            continue;
        }
        ++i;
    }
}

void remove_voice_locked(MixerState& state, size_t index) {
    if (index >= state.voices.size()) return;
    const uint32_t handle = state.voices[index].voice_handle;
    state.voices[index] = state.voices.back();
    state.voices.pop_back();
    state.voice_slots.remove(handle);
    if (index < state.voices.size())
        if (size_t* moved = state.voice_slots.get_mut(state.voices[index].voice_handle)) *moved = index;
}

uint32_t play_voice_locked(MixerState& state, const VoiceStart& start) {
    if (!state.sounds.get(start.sound)) return 0;
    if (state.voices.size() >= max_voices) return 0;
    const uint32_t handle = state.voice_slots.insert(state.voices.size());
    if (handle == 0) return 0;
    // Every slot may come back through a removal in the output callback, which must not
    // allocate: keep room for all of them on the free list now.
    state.voice_slots.reserve_free_slots();
    state.voices.reserve(max_voices);
    state.voices.push_back(Voice{.slide_frames = start.slide_frames,
                                 .voice_handle = handle,
                                 .sound_handle = start.sound,
                                 .volume = start.volume,
                                 .pan_start = std::clamp(start.pan_start, -1.0f, 1.0f),
                                 .pan_end = std::clamp(start.pan_end, -1.0f, 1.0f),
                                 .looping = start.looping});
    return handle;
}

Voice* find_voice_locked(MixerState& state, uint32_t voice_handle) {
    const size_t* index = state.voice_slots.get(voice_handle);
    if (!index || *index >= state.voices.size()) return nullptr;
    return &state.voices[*index];
}

}  // namespace quorvane::audio
