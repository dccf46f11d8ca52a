// Any bytes a mod ships as a texture or hands to the image tools: each decoder returns an image
// within its limits or an error, never a crash, and the size read from the headers alone is the
// size the pixels decode to.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "host/image_decode.h"

using namespace quorvane::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto header = read_image_size(bytes);
    const auto image = decode_image_rgba(bytes);
    if (image.ok()) {
        FUZZ_REQUIRE(image->width > 0 && image->height > 0, "an image without pixels");
        FUZZ_REQUIRE(image->width <= max_image_side_px && image->height <= max_image_side_px, "a side past the limit");
        FUZZ_REQUIRE(image->pixels.size() == size_t(image->width) * image->height * 4, "pixels of the wrong size");
        FUZZ_REQUIRE(header.ok(), "the headers were refused but the pixels decoded");
        FUZZ_REQUIRE(header->width == image->width && header->height == image->height,
                     "the headers give another size than the pixels");
    }
    if (const auto png = png_size(bytes)) FUZZ_REQUIRE(is_png(bytes), "a PNG size from bytes that are not PNG");

    const auto planes = decode_image_planes(bytes);
    if (planes.ok()) {
        FUZZ_REQUIRE(planes->width > 0 && planes->height > 0, "planes without samples");
        FUZZ_REQUIRE(planes->width <= max_planes_side_px && planes->height <= max_planes_side_px,
                     "a plane side past the limit");
        FUZZ_REQUIRE(planes->channels() >= 1 && planes->channels() <= 4, "a channel count out of range");
        FUZZ_REQUIRE(planes->bit_depth == 8 || planes->bit_depth == 16, "a sample depth out of range");
        FUZZ_REQUIRE(planes_bytes(planes->width, planes->height, planes->channels()) <= max_inflated_bytes,
                     "planes past the memory limit");
        for (const auto& plane : planes->planes) {
            FUZZ_REQUIRE(plane.size() == size_t(planes->width) * planes->height, "a plane of the wrong size");
            for (uint16_t sample : plane) FUZZ_REQUIRE(sample <= planes->max_sample(), "a sample past its depth");
        }
    }
    return 0;
}
