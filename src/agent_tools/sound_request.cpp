/*
 * Posts a text prompt to ElevenLabs as JSON and stores the body of a successful answer among the
 * mod's sounds; a failed status becomes an error text built from that answer, and nothing is
 * saved.
 */
#include "agent_tools/sound_request.h"

#include "agent_tools/generated_assets.h"

namespace quorvane::agent_tools {

Result<std::string> elevenlabs_sound(const GenerationTarget& target, std::string_view key, std::string_view prompt,
                                     std::string_view name, const std::filesystem::path& mod_dir) {
    const nlohmann::json body = {{"text", prompt}, {"prompt_influence", 0.3}};
    host::HttpHeaders headers;
    headers.emplace_back("xi-api-key", std::string(key));
    headers.emplace_back("Content-Type", "application/json");
    host::HttpRequest request{host::HttpMethod::Post, target.hosts.elevenlabs + "/v1/sound-generation",
                              std::move(headers), json_body(body)};
    ServiceAnswer answer = TRY(post_to_service(target.exchange, std::move(request)));
    // This service words its failures under "detail", not "error".
    if (!answer.success())
        return Error::msg("ElevenLabs {}: {}", status_text(answer.status), answer_detail(answer, "/detail/message"));
    // Reached only on a success status, so the JSON body of a failure never ends up in an .mp3.
    auto path = save_generated_asset(mod_dir, "sounds", std::string(name) + ".mp3", answer.body);
    // The cause of a failed save is dropped here.
    if (!path) return Error("Failed to save sound");
    return std::move(*path);
}

}  // namespace quorvane::agent_tools
