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

Gains gains_at(float pan) {
    const float p = std::clamp(pan, -1.0f, 1.0f);
    const float angle = (p + 1.0f) * quarter_pi;
    return {std::cos(angle), std::sin(angle)};
}

float slide_pan(const Voice& v) {
    const float progress = std::min(1.0f, float(v.frames_played) / float(v.slide_frames));
    return v.pan_start + progress * (v.pan_end - v.pan_start);
}

// Mixes one voice into the buffer; false when it ended.
bool mix_voice(Voice& v, const std::vector<float>& samples, float master, std::span<float> out, uint16_t channels) {
    const uint64_t n = samples.size();
    // While the pan cannot change within this buffer the gains are the same every frame: the
    // per-frame formula at progress 1 is pan_start + 1 * (pan_end - pan_start), not pan_end.
    const bool sliding = v.slide_frames != 0 && v.frames_played < v.slide_frames;
    Gains fixed{};
    if (!sliding) fixed = gains_at(v.slide_frames == 0 ? v.pan_end : v.pan_start + 1.0f * (v.pan_end - v.pan_start));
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
        const Gains g = sliding ? gains_at(slide_pan(v)) : fixed;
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
