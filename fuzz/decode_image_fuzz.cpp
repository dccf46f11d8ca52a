// Any bytes a mod ships as a texture: the decoder must return an image or an error, within its
// limits, and never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = quorvane::host::decode_image_rgba(std::span<const uint8_t>(data, size));
    if (image.ok()) {
        if (image->width == 0 || image->height == 0 || image->width > quorvane::host::max_image_side_px ||
            image->height > quorvane::host::max_image_side_px ||
            image->pixels.size() != size_t(image->width) * image->height * 4)
            __builtin_trap();
    }
    return 0;
}
