#pragma once
// JPEG files written by libjpeg for tests and benchmarks: baseline, or progressive with as many
// scans as asked (the DC scan, then a first pass and a refinement per AC coefficient: scan counts
// well past what any encoder writes).
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace quorvane::test {

struct JpegShape {
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 1;
    J_COLOR_SPACE colour_space = JCS_GRAYSCALE;
    std::optional<int> quality;  // libjpeg's default when empty
    int scans = 0;               // 0 writes a baseline file
};

// `row(y)` gives row y's samples, `components` to a pixel.
inline std::vector<uint8_t> encode_jpeg(const JpegShape& shape, const std::function<const uint8_t*(uint32_t y)>& row) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = shape.width;
    cinfo.image_height = shape.height;
    cinfo.input_components = shape.components;
    cinfo.in_color_space = shape.colour_space;
    jpeg_set_defaults(&cinfo);
    if (shape.quality) jpeg_set_quality(&cinfo, *shape.quality, TRUE);
    std::vector<jpeg_scan_info> script;
    if (shape.scans > 0) {
        script.push_back({1, {0}, 0, 0, 0, 0});
        for (int k = 1; k <= 63 && int(script.size()) < shape.scans; ++k) script.push_back({1, {0}, k, k, 0, 1});
        for (int k = 1; k <= 63 && int(script.size()) < shape.scans; ++k) script.push_back({1, {0}, k, k, 1, 0});
        cinfo.scan_info = script.data();
        cinfo.num_scans = int(script.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < shape.height) {
        JSAMPROW r = const_cast<uint8_t*>(row(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

// A grey JPEG whose sample at (x, y) is `sample(x, y)`; `scans` as JpegShape's.
inline std::vector<uint8_t> grey_jpeg(uint32_t width, uint32_t height, int scans,
                                      const std::function<uint8_t(uint32_t x, uint32_t y)>& sample) {
    std::vector<uint8_t> samples(width);
    return encode_jpeg({.width = width, .height = height, .scans = scans}, [&](uint32_t y) {
        for (uint32_t x = 0; x < width; ++x) samples[x] = sample(x, y);
        return samples.data();
    });
}

}  // namespace quorvane::test
