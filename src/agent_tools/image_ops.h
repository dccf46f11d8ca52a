#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/image_decode.h"

// The operations of the image transform, on planes of 8 or 16-bit samples in the file's own
// colour space. Colour operations leave an alpha plane alone. Any thread; nothing shared.
namespace quorvane::agent_tools {

// What one operation may cost, in steps (a sample read and written by a simple operation, a
// sample taken into or out of the median filter's window: a few nanoseconds each at most).
// Past it the operation is refused before it starts; its work is known from the image's size
// and the parameters alone. An operation holds its thread (the frame's, for the shell's
// transform) until it ends and nothing can stop it midway, so the bound keeps that to seconds.
// Every operation alone fits on the largest image an edit may have (max_planes_side_px a side,
// max_inflated_bytes of samples), except a median filter too wide for its image; with the
// decoding and encoding an edit adds (admit_image_edit), one of more than about 300 million
// samples does not.
constexpr uint64_t max_image_operation_steps = uint64_t(1) << 32;

// What decoding one sample of an edit's input and encoding one of its output cost, in the
// steps above: measured, inflating and unfiltering a PNG sample takes about as long as two of a
// simple operation's, and filtering and deflating one about as long as eight (a JPEG's costs
// less either way).
constexpr uint64_t decode_steps_per_sample = 2;
constexpr uint64_t encode_steps_per_sample = 8;
// What each further scan of a progressive JPEG costs a sample, counted from the file's markers
// before it is decoded: half of decoding it, as the texture loaders count it; measured, a scan
// refining one coefficient costs far less, so this errs on the side of refusing.
constexpr uint64_t scan_steps_per_sample = 1;

// What a whole edit run on the frame's thread (the shell's transform) may cost, decoding and
// encoding included: about a second on a desktop machine, so an admitted edit keeps the game
// answering. The agent's tool runs on the agent's own thread and keeps max_image_operation_steps.
constexpr uint64_t max_frame_edit_steps = uint64_t(1) << 28;

// The names the transform knows, in the order its unknown-operation text lists them
// (box_blur, the same as blur, is not listed).
constexpr std::string_view image_operation_list =
    "resize, crop, flip, vflip, mirror, rotate, blur, brighten, contrast, grayscale, invert, exposure, gamma, "
    "threshold, sobel, median, stretch_contrast, transpose";

// True for a name `apply_image_operation` runs (exact, case-sensitive).
bool is_image_operation(std::string_view name);

// Applies the operation `name` with its parameters read from `params` by key (a non-object
// gives every default) to `image`, replacing it. Every parameter is checked against the image
// before any work, in arithmetic that cannot wrap, however large the integers (up to 2^64 - 1):
// a refusal is the operation's own message ("crop: x + width (…) exceeds the image width (…)",
// "upper must be strictly greater than lower", "rotate: angle must be 90, 180 or 270", …), and
// results with no pixels, past max_planes_side_px a side or past max_inflated_bytes are refused
// before they are allocated ("median: radius … on …x… takes … steps; the limit is …" when the
// work would pass max_image_operation_steps). An image without pixels, or planes that do not
// hold width x height samples, is refused as well.
// An unknown name is refused too, but callers check is_image_operation first.
Result<void> apply_image_operation(host::ImagePlanes& image, std::string_view name, const nlohmann::json& params);

// Refuses an edit of an image of this shape whose decoding (each scan of a progressive JPEG
// counted), operation and encoding together would pass `max_steps`, from the shape alone,
// before anything is decoded: "median: radius … on …x… is too much work (… steps; the limit is
// …)", the steps counting the decoding and the encoding. Every other refusal (an unknown name, a
// parameter, a result too big) is left to apply_image_operation, which gives it once the image
// is decoded.
Result<void> admit_image_edit(const host::PlanesShape& shape, std::string_view name, const nlohmann::json& params,
                              uint64_t max_steps = max_image_operation_steps);

// The steps `apply_image_operation` would take on an image of this size, channel count and
// depth (8 or 16), or the refusal it would give after the image's own checks; nothing is run.
Result<uint64_t> image_operation_steps(uint32_t width, uint32_t height, uint32_t channels, uint32_t bit_depth,
                                       std::string_view name, const nlohmann::json& params);

}  // namespace quorvane::agent_tools
