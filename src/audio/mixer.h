#pragma once
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio/sound_decode.h"  // SoundSlot
#include "core/handle_slot_map.h"

namespace quorvane::audio {

// At most this many voices play at once; past it a new voice is refused, so one buffer's work
// stays bounded whatever a guest starts.
constexpr size_t max_voices = 1024;

// One playing instance of a sound.
struct Voice {
    double position = 0.0;       // read position in sound frames, fractional
    uint64_t slide_frames = 0;   // pan slide length in output frames; 0: no slide
    uint64_t frames_played = 0;  // output frames mixed so far
    uint32_t voice_handle = 0;
    uint32_t sound_handle = 0;
    float volume = 1.0f;         // as the guest gave it: not clamped
    float rate = 1.0f;           // pitch, 0.1 ..= 4.0
    float pan_start = 0.0f;      // -1 full left ..= +1 full right
    float pan_end = 0.0f;
    bool looping = false;
    bool paused = false;
};

// Everything the mixer plays, behind one mutex. The output callback only tries the lock; the
// guest thread and the loaders take it for one short step each.
struct MixerState {
    core::HandleSlotMap<SoundSlot> sounds = core::HandleSlotMap<SoundSlot>::with_base(0);
    std::vector<Voice> voices;  // in no order: removal moves the last voice into the hole
    core::HandleSlotMap<size_t> voice_slots = core::HandleSlotMap<size_t>::with_base(0);  // index in voices
    float master_volume = 1.0f;  // 0 ..= 1
};

struct Mixer {
    std::mutex mutex;
    MixerState state;  // guarded by mutex
};

// Fills one interleaved f32 buffer of `channels` channels: zeros, then every playing voice
// added in, unclamped. Silent when another thread holds the lock. The output thread only; it
// never waits and allocates nothing (the guest thread keeps room for every freed voice slot).
void mix_voices(Mixer& mixer, std::span<float> out, uint16_t channels);

// Removes the voice at `index` (the last voice takes its place) and frees its handle.
void remove_voice_locked(MixerState& state, size_t index);

// Starts a voice of `sound` (loading and failed sounds too); 0 for an absent sound or when
// max_voices play. Pans are clamped to -1 ..= 1.
struct VoiceStart {
    uint32_t sound = 0;
    float volume = 1.0f;
    float pan_start = 0.0f;
    float pan_end = 0.0f;
    uint64_t slide_frames = 0;
    bool looping = false;
};
uint32_t play_voice_locked(MixerState& state, const VoiceStart& start);

// The voice a handle names, or null when it is stale.
Voice* find_voice_locked(MixerState& state, uint32_t voice_handle);

}  // namespace quorvane::audio
