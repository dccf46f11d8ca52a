// Decode throughput of the texture loader pool: megabytes of RGBA8 output per second for PNG
// and JPEG files, with 1 and with 4 workers.
#include <cstddef>
#include <cstdio>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/log.h"
#include "host/texture_loader.h"
#include "support/jpeg_maker.h"
#include "support/test_support.h"

namespace {

// A decode yields 1024 x 1024 x 4 = 4,194,304 bytes, so the 64 decodes of one run give about 268
// MB of pixels.
constexpr uint32_t side_px = 1024;
constexpr int decodes_per_run = 64;

// Fills the image with gradients, every channel cut to its low byte, so red and green repeat every
// 256 pixels. At x = 300, y = 200 the blue value is 60000 >> 6 = 937, stored as 169, and alpha is
// 255 - 484, which wraps to 27.
std::vector<uint8_t> test_pattern() {
    std::vector<uint8_t> rgba(size_t(side_px) * side_px * 4);
    for (uint32_t y = 0; y < side_px; ++y)
        for (uint32_t x = 0; x < side_px; ++x) {
            uint8_t* p = &rgba[(size_t(y) * side_px + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t((x * y) >> 6);
            p[3] = uint8_t(255 - (x ^ y));
        }
    return rgba;
}

std::vector<uint8_t> encode_png(const std::vector<uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = side_px;
    image.height = side_px;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng writes no image and only stores the needed byte count in size. The
    // zero row stride means tightly packed rows.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) std::exit(1);
    // The second call sets size to the bytes really written, so the vector is cut to the file's
    // true length.
    out.resize(size);
    return out;
}

// JPEG stores no alpha, so the fourth byte of each pixel is skipped on input. The row callback
// hands out pointers into rgba, 4096 bytes apart, without copying.
std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& rgba) {
    return quorvane::test::encode_jpeg(
        {.width = side_px, .height = side_px, .components = 4, .colour_space = JCS_EXT_RGBA, .quality = 90},
        [&](uint32_t y) { return &rgba[size_t(y) * side_px * 4]; });
}

// Decodes through the loader pool itself: file reads, decodes and the result queue.
void run(const char* name, const std::filesystem::path& file, size_t file_bytes, unsigned workers) {
    using namespace std::chrono_literals;
    // The pool is made before the clock is read, so starting it is not part of the measured time.
    auto pool = quorvane::host::TextureLoaderPool::start(workers);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < decodes_per_run; ++i)
        if (!pool->submit({file, name, uint32_t(257 + 256 * i)}).ok()) std::exit(1);
    // Submitting only queues work, so the clock may be read only after the pool is idle.
    // Collecting the results comes later and stays untimed.
    if (!pool->wait_idle(120s)) std::exit(1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t output_bytes = 0;
    size_t decoded = 0;
    // Unlimited budgets keep the upload limits from holding results back. The rate counts only
    // pixels that arrived, and the printed decode count shows any shortfall.
    for (auto& result : pool->take_results({quorvane::host::TextureUploadBudget::unlimited,
                                            quorvane::host::TextureUploadBudget::unlimited})) {
        output_bytes += result.pixels.size();
        ++decoded;
    }
    std::printf("%-5s %ux%u  file %7zu bytes  workers %u  %8.1f MB/s of pixels  (%zu of %d decodes in %.3f s)\n",
                name, side_px, side_px, file_bytes, workers, double(output_bytes) / 1e6 / seconds, decoded,
                decodes_per_run, seconds);
}

}  // namespace

int main() {
    quorvane::log::set_filter("warn");   // one info line per decode would drown the numbers
    auto rgba = test_pattern();
    auto png = encode_png(rgba);
    auto jpeg = encode_jpeg(rgba);
    quorvane::test::TempDir dir;
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        auto path = dir.path() / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // flushed before a worker opens the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    };
    auto png_file = write("bench.png", png);
    auto jpeg_file = write("bench.jpg", jpeg);
    for (unsigned workers : {1u, 4u}) {
        run("png", png_file, png.size(), workers);
        run("jpeg", jpeg_file, jpeg.size(), workers);
    }
    return 0;
}
