#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/executor.h"
#include "agent_tools/image_ops.h"
#include "core/result.h"
#include "host/image_decode.h"

// One image operation on a file inside a folder, written back as PNG or JPEG: the agent's
// image_transform tool and the body of the shell's own transform function.
namespace quorvane::agent_tools {

constexpr int transform_jpeg_quality = 80;

enum class ImageFormat { Png, Jpeg, Ppm };

// The format an output path asks for by its extension (after the last "."; the whole text
// without one), ASCII case ignored: jpg and jpeg are JPEG, ppm PPM, anything else PNG.
ImageFormat image_format_for(std::string_view output_path);

// PNG keeps the channels and the depth; JPEG takes 8-bit grey or RGB, so alpha is dropped and
// 16-bit samples keep their high byte; PPM has no encoder ("no PPM encoder").
Result<std::vector<uint8_t>> encode_image_planes(const host::ImagePlanes& image, ImageFormat format);

// Reads `input_path` inside `folder`, applies `operation` with `params`, and writes the result to
// `output_path` (empty: over the input), both through the folder's confined storage (an input
// past toolchain::max_mod_file_bytes is refused), staged so a failed write keeps what was there. Returns
// "OK: {w}x{h} → {output path as given}", or the failure message that the tool shows behind
// "Error: " ("File not found: …", "Decode error: …", "Unknown operation: …", the operation's
// own text, "Encode error: …", path and file-system failures), checked in that order; nothing
// is written unless every step before the write succeeded.
// The whole edit is weighed against `max_steps` before the input is decoded (admit_image_edit).
Result<std::string> image_transform(const std::filesystem::path& folder, std::string_view input_path,
                                    std::string_view output_path, std::string_view operation,
                                    const nlohmann::json& params, uint64_t max_steps = max_image_operation_steps);

std::span<const ToolRow> image_transform_rows();

}  // namespace quorvane::agent_tools
