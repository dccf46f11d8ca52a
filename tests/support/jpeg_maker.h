#pragma once
// Grey JPEG files written by libjpeg for tests: baseline, or progressive with as many scans as
// asked (the DC scan, then a first pass and a refinement per AC coefficient: scan counts well
// past what any encoder writes).
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace quorvane::test {

// `scans` 0 writes a baseline file; the sample at (x, y) is `sample(x, y)`.
inline std::vector<uint8_t> grey_jpeg(uint32_t width, uint32_t height, int scans,
                                      const std::function<uint8_t(uint32_t x, uint32_t y)>& sample) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    std::vector<jpeg_scan_info> script;
    if (scans > 0) {
        script.push_back({1, {0}, 0, 0, 0, 0});
        for (int k = 1; k <= 63 && int(script.size()) < scans; ++k) script.push_back({1, {0}, k, k, 0, 1});
        for (int k = 1; k <= 63 && int(script.size()) < scans; ++k) script.push_back({1, {0}, k, k, 1, 0});
        cinfo.scan_info = script.data();
        cinfo.num_scans = int(script.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(width);
    while (cinfo.next_scanline < height) {
        for (uint32_t x = 0; x < width; ++x) row[x] = sample(x, cinfo.next_scanline);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

}  // namespace quorvane::test
