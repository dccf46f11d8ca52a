/*
 * Builds one HTTP request per image service, posts it and saves the returned picture in the mod's
 * folder. Each public function prepares a URL, headers and body, then hands them to
 * exchange_image, the one path for sending, checking, decoding and saving. An ImageService
 * constant tells that path which JSON keys hold the picture and how two of its failures read,
 * while a small callable words an HTTP refusal. Nothing is kept between calls, and the first step
 * that fails ends the request with its error.
 */
#include "agent_tools/image_requests.h"

#include "agent/provider_table.h"
#include "agent_tools/generated_assets.h"
#include "core/base64.h"

namespace quorvane::agent_tools {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// What one image service answers and how its failures read.
struct ImageService {
    // Key of a top-level array in the answer, of which only the first element is read.
    std::string_view answer_list;   // "data"
    std::string_view answer_image;  // "b64_json"
    // Covers every success whose JSON lacks the image where expected: a root that is no object, an
    // absent or empty list, or a member that is not a string.
    std::string_view missing_image;
    // Replaces the saving step's own error, so the cause on disk does not reach the caller.
    std::string_view save_failed;
};

constexpr ImageService openai_images{"data", "b64_json", "No b64_json in OpenAI response", "Failed to save image"};
// Differs from openai_images only in the save message, since both endpoints are read through the
// same keys.
constexpr ImageService openai_edits{"data", "b64_json", "No b64_json in OpenAI response", "Failed to save edited image"};
constexpr ImageService imagen{"predictions", "bytesBase64Encoded", "No bytesBase64Encoded in Imagen response",
                              "Failed to save image"};
constexpr ImageService openrouter{"data", "b64_json", "No b64_json in OpenRouter response", "Failed to save image"};
constexpr ImageService custom{"data", "b64_json", "No b64_json in custom endpoint response", "Failed to save image"};

constexpr std::string_view json_type = "application/json";
constexpr std::string_view fixed_image_model = "gpt-image-1";
// Sent by every request except Imagen's, which asks for a square through its aspectRatio of 1:1
// instead.
constexpr std::string_view image_size = "1024x1024";

// The headers are moved, never copied, so each key exists once and is wiped after the send.
host::HttpRequest json_request(std::string url, host::HttpHeaders headers, const json& body) {
    // Callers must not add a Content-Type of their own, as this appends without looking for one.
    headers.emplace_back("Content-Type", std::string(json_type));
    return {host::HttpMethod::Post, std::move(url), std::move(headers), json_body(body)};
}

// Built with emplace_back because a braced initializer list would copy its strings, leaving a
// second copy of the key.
host::HttpHeaders keyed(std::string name, std::string value) {
    host::HttpHeaders headers;
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
}

std::string bearer(std::string_view key) { return "Bearer " + std::string(key); }

// Posts, reads the image out of a success and saves it; `failed` words an answer outside 2xx.
template <typename Failure>
Result<SavedAsset> exchange_image(const GenerationTarget& target, host::HttpRequest request, const ImageService& service,
                                  std::string_view file_name, const fs::path& mod_dir, Failure failed) {
    // Copied first because the request is moved away on the next line, while answer_json still
    // needs the URL.
    const std::string url = request.url;
    ServiceAnswer answer = TRY(post_to_service(target.exchange, std::move(request)));
    // Checked before the body is parsed as a result, so a refusal reports the service's text at
    // /error/message and not a missing image.
    if (!answer.success()) return Error(failed(status_text(answer.status), answer_detail(answer, "/error/message")));
    const json doc = TRY(answer_json(answer, url));
    // Points into doc, so doc must stay alive and unchanged until the decoding below. It stays
    // null unless every level has the expected type: {"data":[{"b64_json":"AAAA"}]} sets it,
    // {"data":[]} does not.
    const json* image = nullptr;
    if (doc.is_object()) {
        auto list = doc.find(service.answer_list);
        if (list != doc.end() && list->is_array() && !list->empty() && list->front().is_object()) {
            auto member = list->front().find(service.answer_image);
            if (member != list->front().end() && member->is_string()) image = &*member;
        }
    }
    if (image == nullptr) return Error(std::string(service.missing_image));
    // get_ref reads the string in place, sparing a copy of a base64 text a third larger than the
    // image.
    auto bytes = core::base64_decode(image->get_ref<const std::string&>());
    if (!bytes) return Error(bytes.error().message());
    // The returned path, not file_name, goes to the caller, since the saved name can differ from
    // the one asked for.
    auto path = save_generated_asset(mod_dir, "images", file_name, *bytes);
    if (!path) return Error(std::string(service.save_failed));
    return SavedAsset{std::move(*path), std::move(*bytes)};
}

// The suffix is added whatever format the service returns, as the bytes are saved without being
// converted.
std::string png_name(std::string_view stem) { return std::string(stem) + ".png"; }

}  // namespace

Result<SavedAsset> openai_generate_image(const GenerationTarget& target, std::string_view key, std::string_view prompt,
                                         std::string_view name, const fs::path& mod_dir) {
    const json body = {{"model", fixed_image_model}, {"prompt", prompt},         {"n", 1},
                       {"size", image_size},         {"output_format", "png"}, {"quality", "auto"}};
    auto request = json_request(target.hosts.openai + "/v1/images/generations", keyed("Authorization", bearer(key)), body);
    return exchange_image(target, std::move(request), openai_images, png_name(name), mod_dir,
                          [](const std::string& status, const std::string& detail) {
                              return fmt::format("OpenAI {}: {}", status, detail);
                          });
}

Result<SavedAsset> imagen_generate_image(const GenerationTarget& target, std::string_view key, std::string_view prompt,
                                         std::string_view name, const fs::path& mod_dir) {
    // json::array makes the outer list explicit, so the prompt "a cat" gives "instances":
    // [{"prompt": "a cat"}].
    const json body = {{"instances", json::array({{{"prompt", prompt}}})},
                       {"parameters", {{"sampleCount", 1}, {"aspectRatio", "1:1"}}}};
    // The key goes in a header rather than the URL's query, where proxies and servers log it.
    auto request = json_request(target.hosts.gemini + "/v1beta/models/imagen-3.0-generate-002:predict",
                                keyed("x-goog-api-key", std::string(key)), body);
    return exchange_image(target, std::move(request), imagen, png_name(name), mod_dir,
                          [](const std::string& status, const std::string& detail) {
                              return fmt::format("Gemini Imagen {}: {}", status, detail);
                          });
}

Result<SavedAsset> openrouter_generate_image(const GenerationTarget& target, std::string_view key, std::string_view model,
                                             std::string_view prompt, std::string_view name, const fs::path& mod_dir) {
    // There is no fallback model here, unlike custom_generate_image, which sends "default" for an
    // empty one.
    if (model.empty())
        return Error("No image model set. Use /model-image <model> first (e.g. black-forest-labs/flux.2-klein-4b)");
    const json body = {{"model", model},       {"prompt", prompt},
                       {"n", 1},               {"size", image_size},
                       {"response_format", "b64_json"}};
    host::HttpHeaders headers = keyed("Authorization", bearer(key));
    // The identity headers follow Authorization, and json_request then appends Content-Type last.
    for (const agent::StaticHeader& header : agent::openrouter_identity(target.hosts.referer))
        headers.emplace_back(std::string(header.name), std::string(header.value));
    auto request = json_request(target.hosts.openrouter + "/api/v1/images/generations", std::move(headers), body);
    return exchange_image(target, std::move(request), openrouter, png_name(name), mod_dir,
                          [model = std::string(model)](const std::string& status, const std::string& detail) {
                              return fmt::format("OpenRouter {} (model: {}): {}", status, model, detail);
                          });
}

Result<SavedAsset> custom_generate_image(const GenerationTarget& target, std::string_view base_url, std::string_view model,
                                         std::string_view prompt, std::string_view name, const fs::path& mod_dir) {
    // Only the view shrinks, so the caller's text is untouched. "host/v1//" becomes "host/v1" and
    // then "host/v1/images/generations"; no version segment is added, so the base must already
    // contain any the endpoint needs.
    std::string_view base = base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    const json body = {{"model", model.empty() ? std::string_view("default") : model},
                       {"prompt", prompt},
                       {"n", 1},
                       {"size", image_size},
                       {"response_format", "b64_json"}};
    // With an empty header list, the request built here carries Content-Type alone.
    auto request = json_request(std::string(base) + "/images/generations", {}, body);
    return exchange_image(target, std::move(request), custom, png_name(name), mod_dir,
                          [](const std::string& status, const std::string& detail) {
                              return fmt::format("Custom endpoint {}: {}", status, detail);
                          });
}

Result<SavedAsset> openai_edit_image(const GenerationTarget& target, std::string_view key, std::string_view instruction,
                                     std::span<const uint8_t> source, std::string_view stem, const fs::path& mod_dir) {
    // Kept as a local because both the encoding error and the request use it; the request takes a
    // copy.
    const std::string url = target.hosts.openai + "/v1/images/edits";
    MultipartForm form;
    form.add_text("model", fixed_image_model);
    form.add_text("prompt", instruction);
    form.add_text("size", image_size);
    form.add_text("response_format", "b64_json");
    form.add_file("image", "input.png", "image/png", source);
    // Encoding can fail, and that ends the edit before anything is posted.
    auto encoded = form.encode();
    if (!encoded) return Error::msg("builder error for url ({})", shown_url(url));
    host::HttpHeaders headers = keyed("Authorization", bearer(key));
    // The type comes from the encoder because a multipart Content-Type must name the boundary used
    // in that very body. This is why the request is assembled here and not by json_request, which
    // would label it as JSON.
    headers.emplace_back("Content-Type", std::move(encoded->content_type));
    host::HttpRequest request{host::HttpMethod::Post, url, std::move(headers), std::move(encoded->body)};
    return exchange_image(target, std::move(request), openai_edits, png_name(stem), mod_dir,
                          [](const std::string& status, const std::string& detail) {
                              return fmt::format("OpenAI {}: {}", status, detail);
                          });
}

}  // namespace quorvane::agent_tools
