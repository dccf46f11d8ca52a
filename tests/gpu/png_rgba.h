#pragma once
// PNG bytes back to RGBA8 for GPU tests that check a screenshot's pixels.
#include <png.h>

#include <cstdint>
#include <vector>

namespace quorvane::gpu::test_png {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// An empty image when the bytes are not a readable PNG.
inline Image decode_png(const std::vector<uint8_t>& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Image out;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
    out.width = image.width;
    out.height = image.height;
    return out;
}

}  // namespace quorvane::gpu::test_png
