#include "audio/audio_functions.h"

namespace quorvane::audio {

// FIXME: no mixer exists yet, so no output ever opens and every body below is the no-device
// answer: nothing is decoded, nothing plays, and every result is 0.

std::unique_ptr<AudioOutput> open_audio_output() { return nullptr; }

int32_t sound_load(AudioOutput*, GuestBytes, int32_t, int32_t) { return 0; }
int32_t sound_load_file(AudioOutput*, const std::filesystem::path&, std::string_view) { return 0; }
void sound_free(AudioOutput*, int32_t) {}
int32_t audio_play(AudioOutput*, int32_t, float, float, int32_t) { return 0; }
int32_t audio_play_pan_slide(AudioOutput*, int32_t, float, float, float, int32_t, int32_t) { return 0; }
void audio_stop(AudioOutput*, int32_t) {}
void audio_set_volume(AudioOutput*, int32_t, float) {}
void audio_pause(AudioOutput*, int32_t) {}
void audio_resume(AudioOutput*, int32_t) {}
void audio_set_pitch(AudioOutput*, int32_t, float) {}
int32_t audio_is_playing(AudioOutput*, int32_t) { return 0; }
void audio_master_volume(AudioOutput*, float) {}

}  // namespace quorvane::audio
