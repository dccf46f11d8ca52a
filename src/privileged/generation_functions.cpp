/*
 * Keeps the provider and model settings for pictures and sounds in the host state, and runs one
 * generation job at a time on a detached thread. The setters change the host state on the calling
 * thread; imagine_send copies what the job needs out of it, so a later setter does not touch a job
 * already started. The job and the host share two result slots and a busy flag. A guest calls
 * imagine_send, repeats imagine_poll until it answers 1, then calls imagine_result to empty the
 * slots.
 */
#include "privileged/generation_functions.h"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "agent/provider_words.h"
#include "agent_tools/generation_job.h"
#include "core/utf8.h"

namespace quorvane::privileged {

namespace {

namespace fs = std::filesystem;
using host::ImageProvider;
using host::SfxProvider;

// What the get functions show while no model is stored; the stored model stays empty.
constexpr std::string_view shown_image_model = "gpt-image-1";
constexpr std::string_view shown_sfx_model = "eleven_multilingual_v2";

// The service the shell's text names: one of `words` in any ASCII case, or a custom endpoint.
template <typename Provider>
std::optional<Provider> named_provider(std::string_view raw,
                                       std::initializer_list<agent::ProviderWord<typename Provider::Kind>> words) {
    auto named = agent::parse_provider_text<typename Provider::Kind>(
        raw, std::span(words.begin(), words.size()), agent::ProviderSpelling::Typed, Provider::Kind::Custom);
    if (!named) return std::nullopt;
    return Provider{named->kind, std::move(named->url)};
}

// A custom endpoint has no default, so the empty view makes set_image_provider store an empty
// model when none is remembered. The reply then carries no model suffix.
std::string_view default_image_model(ImageProvider::Kind kind) {
    switch (kind) {
    case ImageProvider::Kind::OpenAi: return "gpt-image-1";
    case ImageProvider::Kind::Gemini: return "imagen-3.0-generate-002";
    case ImageProvider::Kind::OpenRouter: return "black-forest-labs/flux.2-klein-4b";
    case ImageProvider::Kind::Custom: break;
    }
    return {};
}

// The current model is remembered under the provider being left, before the new one's is looked
// up: choosing the current provider again keeps its model.
std::optional<std::string> switch_model(std::map<std::string, std::string>& memory, std::string& model,
                                        const std::string& old_key, const std::string& new_key) {
    // An empty model is not filed, so whatever was remembered for the old provider survives.
    // Example: with model "a" under OpenAi, a switch to Gemini files "a" under OpenAi's key, and
    // switching back later finds "a" again. No entry for the new key gives nullopt, which leaves
    // the fallback to the caller.
    if (!model.empty()) memory[old_key] = model;
    auto remembered = memory.find(new_key);
    if (remembered == memory.end()) return std::nullopt;
    return remembered->second;
}

std::string with_model(std::string text, std::string_view model) {
    if (!model.empty()) text += fmt::format(" (model: {})", model);
    return text;
}

// The pointer refers to a string inside the host state, so the caller copies it before a thread
// starts. A null pointer means the job needs no key.
const std::string* key_of(const host::HostState& host, agent_tools::JobKey key) {
    switch (key) {
    case agent_tools::JobKey::OpenAi: return &host.openai_key;
    case agent_tools::JobKey::Gemini: return &host.gemini_key;
    case agent_tools::JobKey::OpenRouter: return &host.openrouter_key;
    case agent_tools::JobKey::ElevenLabs: return &host.elevenlabs_key;
    case agent_tools::JobKey::None: break;
    }
    return nullptr;
}

// Shared body of the text setters: one memory handle serves both the argument and the reply. The
// argument is already a host string when `set` runs, so writing the reply into the scratch area
// cannot disturb it.
int64_t set_text(PrivilegedCall& call, int32_t ptr, int32_t len, std::string (*set)(host::HostState&, std::string_view)) {
    // No memory to answer in: nothing is read and nothing changes.
    auto memory = call.memory();
    if (!memory) return 0;
    return write_result_text(memory, set(call.host, read_guest_string(memory, ptr, len)));
}

}  // namespace

std::string set_image_provider(host::HostState& host, std::string_view raw) {
    auto provider = named_provider<ImageProvider>(
        raw, {{"openai", ImageProvider::Kind::OpenAi},
              {"gemini", ImageProvider::Kind::Gemini},
              {"google", ImageProvider::Kind::Gemini},
              {"openrouter", ImageProvider::Kind::OpenRouter},
              {"or", ImageProvider::Kind::OpenRouter}});
    // An unknown name returns before anything is changed, so the provider, the model and the
    // remembered models stay as they were.
    if (!provider) return fmt::format("Unknown image provider: {}. Use: openai, openrouter, local", raw);
    const std::string new_key = host::image_provider_to_string(*provider);
    // This has to run while the host still holds the old provider and model: the old key is
    // derived from image_provider, and the model filed under it is the one the next lines
    // overwrite.
    auto remembered =
        switch_model(host.image_model_memory, host.image_model, host::image_provider_to_string(host.image_provider), new_key);
    host.image_model = remembered ? std::move(*remembered) : std::string(default_image_model(provider->kind));
    host.image_provider = std::move(*provider);
    return with_model("Image provider set to: " + new_key, host.image_model);
}

std::string set_sfx_provider(host::HostState& host, std::string_view raw) {
    auto provider = named_provider<SfxProvider>(raw, {{"elevenlabs", SfxProvider::Kind::ElevenLabs},
                                                      {"el", SfxProvider::Kind::ElevenLabs},
                                                      {"openrouter", SfxProvider::Kind::OpenRouter},
                                                      {"or", SfxProvider::Kind::OpenRouter}});
    if (!provider) return fmt::format("Unknown SFX provider: {}. Use: elevenlabs, openrouter, local", raw);
    const std::string new_key = host::sfx_provider_to_string(*provider);
    auto remembered =
        switch_model(host.sfx_model_memory, host.sfx_model, host::sfx_provider_to_string(host.sfx_provider), new_key);
    // Sounds have no default per provider: with nothing remembered the stored model becomes empty,
    // the reply leaves out the suffix, and sfx_get_model shows its fallback instead.
    host.sfx_model = remembered.value_or(std::string());
    host.sfx_provider = std::move(*provider);
    return with_model("SFX provider set to: " + new_key, remembered.value_or(std::string()));
}

int64_t imagine_set_provider(PrivilegedCall& call, int32_t ptr, int32_t len) {
    return set_text(call, ptr, len, set_image_provider);
}

int64_t imagine_get_provider(PrivilegedCall& call) { return call.text(host::image_provider_to_string(call.host.image_provider)); }

int64_t imagine_set_model(PrivilegedCall& call, int32_t ptr, int32_t len) {
    return set_text(call, ptr, len, [](host::HostState& host, std::string_view model) {
        // The name is taken without a check against the provider. It enters image_model_memory
        // only when set_image_provider next runs, under the provider in force at that moment.
        host.image_model = std::string(model);
        return "Image model set to: " + host.image_model;
    });
}

int64_t imagine_get_model(PrivilegedCall& call) {
    // The fallback is for display only: with no model stored, imagine_send hands the job the empty
    // string, not this name.
    return call.text(call.host.image_model.empty() ? shown_image_model : std::string_view(call.host.image_model));
}

int64_t sfx_set_provider(PrivilegedCall& call, int32_t ptr, int32_t len) { return set_text(call, ptr, len, set_sfx_provider); }

int64_t sfx_get_provider(PrivilegedCall& call) { return call.text(host::sfx_provider_to_string(call.host.sfx_provider)); }

int64_t sfx_set_model(PrivilegedCall& call, int32_t ptr, int32_t len) {
    return set_text(call, ptr, len, [](host::HostState& host, std::string_view model) {
        host.sfx_model = std::string(model);
        return "SFX model set to: " + host.sfx_model;
    });
}

int64_t sfx_get_model(PrivilegedCall& call) {
    return call.text(call.host.sfx_model.empty() ? shown_sfx_model : std::string_view(call.host.sfx_model));
}

int64_t imagine_send(PrivilegedCall& call, int32_t kind_ptr, int32_t kind_len, int32_t prompt_ptr, int32_t prompt_len,
                     int32_t name_ptr, int32_t name_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    host::HostState& host = call.host;
    auto job = std::make_shared<agent_tools::ImagineJob>();
    job->kind = read_guest_string(memory, kind_ptr, kind_len);
    job->prompt = read_guest_string(memory, prompt_ptr, prompt_len);
    job->name = read_guest_string(memory, name_ptr, name_len);
    // Only the frame thread sets the flag, so looking and setting need no lock between them.
    if (host.imagine_busy->load()) return write_result_text(memory, "Error: generation already in progress");

    // Copied here on the calling thread, so the job never reads these settings from the host state
    // while a setter may be changing them.
    job->image_provider = host.image_provider;
    job->image_model = host.image_model;
    job->sfx_provider = host.sfx_provider;
    // Only the key that this kind of job and its provider call for is copied; the other keys stay
    // out of the job.
    if (const std::string* key = key_of(host, agent_tools::job_key(job->kind, host.image_provider, host.sfx_provider)))
        job->key = std::make_shared<const agent::SecretText>(std::string(*key));
    // No active mod: the mods folder itself.
    job->mod_dir = host.active_mod_name.empty() ? fs::path(host.mods_root) : fs::path(host.mods_root) / host.active_mod_name;
    job->target.hosts = agent_tools::GenerationHosts::built_in();
    job->target.exchange = {host.http_client.extra_root_certs_pem, host.http_client.error, nullptr};
    // These are the same slots and flag that imagine_poll and imagine_result read, so the job
    // reports through them without touching the host state itself.
    job->image_slot = host.imagine_image;
    job->result_slot = host.imagine_result;
    job->busy = host.imagine_busy;
    job->life = host.generation;

    // What an earlier job left uncollected is dropped here.
    (void)host.imagine_result->take();
    (void)host.imagine_image->take();
    // Busy is raised before the thread exists. Raised afterwards, it could overwrite the clearing
    // done by a job that had already finished, and each later imagine_send would be refused. The
    // slots are emptied earlier still, so a failed start also loses an uncollected result.
    host.imagine_busy->store(true);
    host.generation->begin();
    auto thread = host.generation->spawn("quorvane-imagine", [job] { agent_tools::run_imagine_job(std::move(*job)); });
    if (!thread) {
        // Nothing else would ever clear busy.
        host.imagine_busy->store(false);
        // Balances the begin() above, since no job was started to account for it.
        host.generation->end();
        return write_result_text(memory, "Error: could not start generation thread");
    }
    // Nobody joins it: dropping the host state stops it and waits a bounded time instead.
    thread->detach();
    return write_result_text(memory, "OK");
}

int32_t imagine_poll(PrivilegedCall& call) {
    // The flag is looked at first, so a text that appears while the job still runs is not
    // announced yet.
    if (call.host.imagine_busy->load()) return 0;
    return call.host.imagine_result->get().has_value() ? 1 : 0;
}

int64_t imagine_result(PrivilegedCall& call) {
    std::optional<std::string> text = call.host.imagine_result->take();
    // The picture leaves its slot whether or not there is an agent; without one it is dropped and
    // only the text is returned. The preview's second field is left empty.
    if (std::optional<host::GeneratedImage> image = call.host.imagine_image->take(); image && call.host.agent)
        call.host.agent->previews->push({std::move(image->png), {}, image->width, image->height});
    return call.text(text.value_or(std::string()));
}

}  // namespace quorvane::privileged
