#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "audio/audio_device.h"

// The twelve audio host functions over the audio output. While no output device is open (no
// AudioOutput), every one does nothing and returns 0. Frame thread only.
namespace quorvane::audio {

// The open output: the mixer behind its mutex, the running stream and the sound loaders.
// The audio engine derives the real one; the host state only holds it.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
};

// The output device `opener` gives (empty: the system's default through SDL2) with its mixer and
// two sound loaders, or null when no device can be opened (the guest functions then answer 0).
std::unique_ptr<AudioOutput> open_audio_output(const AudioDeviceOpener& opener = {});

// Once per frame on the frame thread: logs a stream that stopped, once, and the sounds the
// sound budget refused since the last frame, in one warning.
void check_audio_output(AudioOutput*);

using GuestBytes = std::optional<std::span<const uint8_t>>;

int32_t sound_load(AudioOutput*, GuestBytes memory, int32_t ptr, int32_t len);
// `file` is the existing file or folder the host resolved (and confined) from the mod's path
// text; what is no readable sound file fails in the loader. Loads of one file share its samples.
int32_t sound_load_file(AudioOutput*, const std::filesystem::path& file, std::string_view display_path);
void sound_free(AudioOutput*, int32_t handle);
int32_t audio_play(AudioOutput*, int32_t sound, float vol, float pan, int32_t looping);
int32_t audio_play_pan_slide(AudioOutput*, int32_t sound, float vol, float start_pan, float end_pan,
                             int32_t duration_ms, int32_t looping);
void audio_stop(AudioOutput*, int32_t sound);
void audio_set_volume(AudioOutput*, int32_t sound, float vol);
void audio_pause(AudioOutput*, int32_t voice);
void audio_resume(AudioOutput*, int32_t voice);
void audio_set_pitch(AudioOutput*, int32_t voice, float pitch);
int32_t audio_is_playing(AudioOutput*, int32_t voice);
void audio_master_volume(AudioOutput*, float vol);

}  // namespace quorvane::audio
