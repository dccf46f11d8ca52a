#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/generation_exchange.h"
#include "core/result.h"

// The requests that turn a prompt into a picture in the mod's assets/images: generation at OpenAI,
// Imagen, OpenRouter or a custom endpoint, and editing at OpenAI. Each posts once, reads the
// base64 image out of the answer and saves it under a free name as received. Errors are one line,
// ready to follow "Error: " in the job's result; none holds a key. Generation thread only.
namespace quorvane::agent_tools {

// A file a request saved: its path relative to the mod folder ("assets/images/cat.png") and the
// bytes written there.
struct SavedAsset {
    std::string path;
    std::vector<uint8_t> bytes;
};

// Where the requests go and how they are sent; copied into each job.
struct GenerationTarget {
    GenerationHosts hosts;
    ExchangeSetup exchange;
};

Result<SavedAsset> openai_generate_image(const GenerationTarget&, std::string_view key, std::string_view prompt,
                                         std::string_view name, const std::filesystem::path& mod_dir);
Result<SavedAsset> imagen_generate_image(const GenerationTarget&, std::string_view key, std::string_view prompt,
                                         std::string_view name, const std::filesystem::path& mod_dir);
// An empty model fails at once, before anything is sent.
Result<SavedAsset> openrouter_generate_image(const GenerationTarget&, std::string_view key, std::string_view model,
                                             std::string_view prompt, std::string_view name,
                                             const std::filesystem::path& mod_dir);
// No key of any provider goes to a custom endpoint; every "/" at the end of its base URL goes.
Result<SavedAsset> custom_generate_image(const GenerationTarget&, std::string_view base_url, std::string_view model,
                                         std::string_view prompt, std::string_view name,
                                         const std::filesystem::path& mod_dir);
// The source bytes go out as read, whatever their format, as "input.png".
Result<SavedAsset> openai_edit_image(const GenerationTarget&, std::string_view key, std::string_view instruction,
                                     std::span<const uint8_t> source, std::string_view stem,
                                     const std::filesystem::path& mod_dir);

}  // namespace quorvane::agent_tools
