/*
 * Carries out guest audio calls by changing the mixer state, which the output callback reads under
 * the same mutex. Loading gives a sound handle and playing that sound gives a voice handle; free,
 * stop and volume act on every voice of a sound, while pause, resume, pitch and the playing query
 * act on one voice. The callback only tries the lock and outputs silence when it is taken, so
 * decoding and releasing samples happen outside it. A null output or a stale handle leaves the
 * mixer unchanged.
 */
#include "audio/audio_functions.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_engine.h"
#include "core/log.h"
#include "core/log_escape.h"

namespace quorvane::audio {
namespace {

constexpr std::string_view log_target = "runtime::audio";
constexpr size_t path_log_bytes = 200;
constexpr float min_pitch = 0.1f;
constexpr float max_pitch = 4.0f;

// The unchecked cast relies on every AudioOutput being an AudioEngine, as open_audio_output makes
// them. Null stays null, so callers test the result.
AudioEngine* engine_of(AudioOutput* output) { return static_cast<AudioEngine*>(output); }

// A NaN would reach every sum and the device; converting a NaN position to an integer is
// undefined. Non-finite volumes are silence, NaN pans the centre.
float finite_volume(float vol) { return std::isfinite(vol) ? vol : 0.0f; }
// Infinities pass through here because play_voice_locked clamps pans to -1 ..= 1; a NaN would
// survive that clamp.
float sane_pan(float pan) { return std::isnan(pan) ? 0.0f : pan; }

template <typename Fn>
void each_voice_of_sound_locked(MixerState& state, uint32_t sound, Fn fn) {
    for (auto& v : state.voices)
        if (v.sound_handle == sound) fn(v);
}

void remove_voices_of_sound_locked(MixerState& state, uint32_t sound) {
    // Removal moves the last voice into slot i, so i must not advance then. With voices of sounds
    // 1, 2, 1, removing sound 1 at index 0 brings the third voice there, and it is tested next.
    for (size_t i = 0; i < state.voices.size();) {
        if (state.voices[i].sound_handle == sound) remove_voice_locked(state, i);
        else ++i;
    }
}

int32_t play(AudioOutput* output, int32_t sound, float vol, float start_pan, float end_pan, uint32_t slide_ms,
             bool looping) {
    auto* engine = engine_of(output);
    if (!engine) return 0;
    // Widened before multiplying, since 48000 Hz times 100000 ms already exceeds 32 bits. At 48000
    // Hz, 250 ms gives 12000 frames; a slide that rounds down to 0 frames plays at the end pan
    // throughout.
    const uint64_t slide_frames = uint64_t(engine->output_rate()) * slide_ms / 1000;
    std::lock_guard lock(engine->mixer().mutex);
    return int32_t(play_voice_locked(engine->mixer().state, {.sound = uint32_t(sound),
                                                             .volume = finite_volume(vol),
                                                             .pan_start = sane_pan(start_pan),
                                                             .pan_end = sane_pan(end_pan),
                                                             .slide_frames = slide_frames,
                                                             .looping = looping}));
}

// Runs fn under the mixer lock, so fn must be short and must not lock the mixer again. The Voice
// reference is good only inside fn, because removals move voices. For a stale handle fn is not
// called.
template <typename Fn>
void with_voice(AudioOutput* output, int32_t voice, Fn fn) {
    auto* engine = engine_of(output);
    if (!engine) return;
    std::lock_guard lock(engine->mixer().mutex);
    if (Voice* v = find_voice_locked(engine->mixer().state, uint32_t(voice))) fn(*v);
}

}  // namespace

std::unique_ptr<AudioOutput> open_audio_output(const AudioDeviceOpener& opener) {
    return AudioEngine::open(opener ? opener : AudioDeviceOpener(&open_sdl_audio_device));
}

void check_audio_output(AudioOutput* output) {
    if (auto* engine = engine_of(output)) engine->check_stream();
    report_sound_refusals();
}

int32_t sound_load(AudioOutput* output, GuestBytes memory, int32_t ptr, int32_t len) {
    // The sum is taken in 64 bits so it cannot wrap. With 65536 bytes of memory, ptr 65000 accepts
    // len 536 and refuses 537.
    if (!memory || ptr < 0 || len < 0 || uint64_t(ptr) + uint64_t(len) > memory->size()) return 0;
    auto* engine = engine_of(output);
    if (!engine) return 0;
    // The cap before the copy: guest memory may hold gigabytes.
    if (uint64_t(len) > max_sound_file_bytes) {
        log::error(log_target, "sound_load failed: sound data is {} bytes; the limit is {}", len, max_sound_file_bytes);
        return 0;
    }
    // Declared outside the block so that the copied input is freed before the lock is taken.
    std::optional<SoundSamples> samples;
    {
        const std::vector<uint8_t> bytes(memory->begin() + ptr, memory->begin() + ptr + len);
        auto decoded = decode_sound(bytes, engine->output_rate());
        if (!decoded.ok()) {
            log::error(log_target, "sound_load failed: {}", decoded.error().to_string());
            return 0;
        }
        samples = counted_samples(std::move(decoded).value(), "sound_load");
    }
    if (!samples) return 0;
    std::lock_guard lock(engine->mixer().mutex);
    return int32_t(engine->mixer().state.sounds.insert(SoundSlot{std::move(*samples), false}));
}

int32_t sound_load_file(AudioOutput* output, const std::filesystem::path& file, std::string_view display_path) {
    auto* engine = engine_of(output);
    if (!engine) return 0;
    uint32_t handle = 0;
    {
        std::lock_guard lock(engine->mixer().mutex);
        // The slot exists before any decoding, so the caller can play the handle at once; the
        // mixer holds such voices in place until loading ends.
        handle = engine->mixer().state.sounds.insert(SoundSlot{.loading = true});
    }
    if (handle == 0) return 0;
    std::optional<SoundFileKey> key = sound_file_key(file);
    if (key) {
        SharedSound shared = engine->share(*key, handle);
        if (shared.joined) return int32_t(handle);
        if (shared.ready) {
            std::lock_guard lock(engine->mixer().mutex);
            // Looked up again by handle, since the lock was released after the insert.
            if (SoundSlot* slot = engine->mixer().state.sounds.get_mut(handle)) *slot = SoundSlot{std::move(shared.ready), false};
            return int32_t(handle);
        }
    }
    if (!engine->queue({file, std::string(display_path), handle, key})) {
        log::error(log_target, "sound_load_file: failed to queue decode: {}", core::loggable_text(display_path, path_log_bytes));
        // Whatever joined the decode that never started fails with it.
        std::vector<uint32_t> failed = key ? engine->abandon(*key) : std::vector<uint32_t>{};
        // With no key nothing was shared, yet this handle must still leave the loading state, or
        // its voices would wait in the mixer forever.
        if (failed.empty()) failed.push_back(handle);
        std::lock_guard lock(engine->mixer().mutex);
        for (uint32_t h : failed)
            if (SoundSlot* slot = engine->mixer().state.sounds.get_mut(h)) slot->loading = false;
    }
    // Nonzero even when queueing failed: the sound then counts as failed, and the mixer drops its
    // voices when it reaches them.
    return int32_t(handle);
}

void sound_free(AudioOutput* output, int32_t handle) {
    auto* engine = engine_of(output);
    if (!engine) return;
    std::optional<SoundSlot> freed;
    {
        std::lock_guard lock(engine->mixer().mutex);
        // Done under the same lock as the removal, so voice handles go stale at once instead of at
        // the next mix.
        remove_voices_of_sound_locked(engine->mixer().state, uint32_t(handle));
        freed = engine->mixer().state.sounds.remove(uint32_t(handle));
    }
    // The samples are released here, outside the lock the output callback tries.
}

int32_t audio_play(AudioOutput* output, int32_t sound, float vol, float pan, int32_t looping) {
    return play(output, sound, vol, pan, pan, 0, looping != 0);
}

int32_t audio_play_pan_slide(AudioOutput* output, int32_t sound, float vol, float start_pan, float end_pan,
                             int32_t duration_ms, int32_t looping) {
    // A negative duration would become a huge slide if cast, so it means no slide, like zero.
    return play(output, sound, vol, start_pan, end_pan, duration_ms > 0 ? uint32_t(duration_ms) : 0, looping != 0);
}

void audio_stop(AudioOutput* output, int32_t sound) {
    auto* engine = engine_of(output);
    if (!engine) return;
    std::lock_guard lock(engine->mixer().mutex);
    remove_voices_of_sound_locked(engine->mixer().state, uint32_t(sound));
}

void audio_set_volume(AudioOutput* output, int32_t sound, float vol) {
    auto* engine = engine_of(output);
    if (!engine) return;
    const float volume = finite_volume(vol);
    std::lock_guard lock(engine->mixer().mutex);
    // Changes only voices that exist now; a later play brings its own volume.
    each_voice_of_sound_locked(engine->mixer().state, uint32_t(sound), [&](Voice& v) { v.volume = volume; });
}

void audio_pause(AudioOutput* output, int32_t voice) {
    with_voice(output, voice, [](Voice& v) { v.paused = true; });
}

void audio_resume(AudioOutput* output, int32_t voice) {
    with_voice(output, voice, [](Voice& v) { v.paused = false; });
}

void audio_set_pitch(AudioOutput* output, int32_t voice, float pitch) {
    // NaN is handled first because clamp would return it and spoil the read position.
    const float rate = std::isnan(pitch) ? 1.0f : std::clamp(pitch, min_pitch, max_pitch);
    with_voice(output, voice, [&](Voice& v) { v.rate = rate; });
}

int32_t audio_is_playing(AudioOutput* output, int32_t voice) {
    int32_t playing = 0;
    // A paused voice answers 0, just like an ended one; a voice waiting for its sound to load
    // answers 1.
    with_voice(output, voice, [&](Voice& v) { playing = v.paused ? 0 : 1; });
    return playing;
}

void audio_master_volume(AudioOutput* output, float vol) {
    auto* engine = engine_of(output);
    // NaN keeps the previous volume, while infinities clamp to 0 or 1.
    if (!engine || std::isnan(vol)) return;
    std::lock_guard lock(engine->mixer().mutex);
    engine->mixer().state.master_volume = std::clamp(vol, 0.0f, 1.0f);
}

}  // namespace quorvane::audio
