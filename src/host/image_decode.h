#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"

namespace quorvane::host {

// Limits of the decoders (PNG, JPEG, JPEG XL, GIF). Each is checked before the decoder
// allocates for the image, so a hostile header costs nothing. A side is held to the GPU's
// texture limit (WebGPU's default maxTextureDimension2D): a bigger image could never become a
// texture, and its pixels would only sit in memory.
constexpr uint32_t max_image_side_px = 8192;
constexpr uint32_t max_progressive_scans = 100;
constexpr uint64_t max_inflated_bytes = 1ull << 30;   // decoded samples and decoder work memory
// An animated GIF past this many frames is refused from its records, before any frame is drawn.
constexpr uint32_t max_gif_frames = 10'000;
// What one decode may pass over, in pixels (ImageSize::work_px), weighed from the file's records
// before anything is decoded: some seconds of a loader's time at most.
constexpr uint64_t max_decode_work_px = uint64_t{1} << 30;

struct DecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;   // RGBA8, rows top to bottom, width * height * 4 bytes
};

struct ImageSize {
    uint32_t width = 0;
    uint32_t height = 0;
    // The pixels the decode passes over: the image's own, half again for each further scan of a
    // progressive JPEG, and each GIF frame the last one is drawn from. What its time grows with.
    uint64_t work_px = 0;
    uint64_t rgba_bytes() const { return uint64_t(width) * height * 4; }
};

// The size decode_image_rgba would give, from the image's headers alone (a JPEG's markers, a
// GIF's records), with the same limits and errors; nothing is allocated for the pixels. Lets a
// loader reserve memory, and weigh the work, before it decodes.
Result<ImageSize> read_image_size(std::span<const uint8_t> bytes);

// True when the bytes start with the PNG signature.
bool is_png(std::span<const uint8_t> bytes);
// The size a PNG's header (its first chunk, IHDR) announces, read before anything is decoded and
// unchecked against any limit; none when the bytes are not a PNG that starts that way.
std::optional<ImageSize> png_size(std::span<const uint8_t> bytes);

// True when the bytes start like a JPEG XL codestream (FF 0A) or container (its signature box).
bool looks_like_jpeg_xl(std::span<const uint8_t> bytes);

// An image as its file holds it, for the tools that edit images: the file's channels (1 grey,
// 2 grey and alpha, 3 RGB, 4 RGBA; a palette becomes RGB, transparency an alpha channel, grey
// below 8 bits 8-bit) and its sample depth (8 or 16), each channel a plane of its own.
struct ImagePlanes {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bit_depth = 8;
    std::vector<std::vector<uint16_t>> planes;  // width * height samples each, rows top to bottom

    uint32_t channels() const { return uint32_t(planes.size()); }
    bool has_alpha() const { return channels() == 2 || channels() == 4; }
    uint16_t max_sample() const { return bit_depth == 16 ? 65535 : 255; }
};

// An edited image may be bigger than a texture, up to this side.
constexpr uint32_t max_planes_side_px = 16384;

// What `channels` planes of width x height samples take in memory; the planes of one image must
// fit max_inflated_bytes.
constexpr uint64_t planes_bytes(uint64_t width, uint64_t height, uint64_t channels) {
    return width * height * channels * sizeof(uint16_t);
}

// Decodes PNG or JPEG bytes, by their signature, into planes; sides past max_planes_side_px and
// planes past max_inflated_bytes are refused from the headers, before anything is allocated,
// and every other format is refused by name. Any thread.
Result<ImagePlanes> decode_image_planes(std::span<const uint8_t> bytes);

// The shape decode_image_planes would give: the sides, the channels and the sample depth, from
// the headers alone, with its limits and errors on them; nothing is allocated for the samples.
// Data broken past the headers may still fail the decode. Any thread.
struct PlanesShape {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    uint32_t bit_depth = 8;
    uint32_t scans = 1;  // a JPEG's scans, each a pass over the whole image; 1 for PNG
};
Result<PlanesShape> read_planes_shape(std::span<const uint8_t> bytes);

// Decodes PNG, JPEG, JPEG XL or GIF bytes to RGBA8; of an animation, the last frame (JPEG XL:
// the first). Of a GIF only the frames its last one is drawn from are decoded: those after the
// last frame that covers the whole canvas alone; the others are skipped unread. A decode whose
// work (ImageSize::work_px) would pass max_decode_work_px is refused before it starts.
// Stateless and silent: the error only says why, callers decide what to log. Any thread; once
// `stop` is set (from any thread) a GIF or JPEG decode gives up at its next row or scan.
Result<DecodedImage> decode_image_rgba(std::span<const uint8_t> bytes, const std::atomic<bool>* stop = nullptr);

}  // namespace quorvane::host
