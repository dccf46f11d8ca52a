#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "agent_tools/image_requests.h"
#include "core/result.h"

namespace quorvane::agent_tools {

// Turns a text into a sound effect at ElevenLabs and saves the answer's bytes, as received, as
// "{name}.mp3" under a free name in the mod's assets/sounds. Returns the saved path relative to
// the mod folder ("assets/sounds/boom.mp3"), or a one-line error that holds no key. Generation
// thread only.
Result<std::string> elevenlabs_sound(const GenerationTarget&, std::string_view key, std::string_view prompt,
                                     std::string_view name, const std::filesystem::path& mod_dir);

}  // namespace quorvane::agent_tools
