/*
 * Compares an RGBA frame with a stored PNG, channel by channel within a small tolerance, or writes
 * the PNG instead when the environment asks for it. read_png decodes the file, and expect_golden
 * checks sizes before it compares bytes. The ASSERT macros return only from expect_golden, so the
 * calling test runs on after a failure.
 */
#pragma once
// Rendered frames against committed golden images in tests/fixtures/gpu/render/. A missing
// golden fails the test; QUORVANE_WRITE_GOLDENS=1 writes every golden from its scene.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "gpu/readback.h"
#include "test_support.h"

namespace quorvane::gpu::test_draw {

// Per channel: lavapipe's rasteriser is exact, but rounding of the sRGB step may differ.
constexpr int golden_channel_tolerance = 3;

inline std::optional<std::vector<uint8_t>> read_png(const std::filesystem::path& file, uint32_t& w, uint32_t& h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return std::nullopt;
    // PNG_IMAGE_SIZE depends on the format, so it must be set before the buffer is sized. RGBA
    // makes libpng deliver 4 bytes a pixel whatever the file holds.
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return std::nullopt;
    // The sizes are written only on success; after nullopt the caller's values are unchanged.
    w = img.width;
    h = img.height;
    return out;
}

inline void expect_golden(const std::string& name, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
    ASSERT_EQ(pixels.size(), size_t{width} * height * 4);
    const std::filesystem::path file = test::fixture_source("gpu/render/" + name + ".png");
    const char* write = std::getenv("QUORVANE_WRITE_GOLDENS");
    // Only the exact value 1 writes; that run returns before any comparison.
    if (write && std::string_view(write) == "1") {
        std::filesystem::create_directories(file.parent_path());
        const auto png = encode_png_rgba(width, height, pixels);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
        std::cout << "wrote golden " << file.filename() << "\n";
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(file)) << "missing golden " << file << " (QUORVANE_WRITE_GOLDENS=1 writes it)";
    uint32_t w = 0, h = 0;
    auto golden = read_png(file, w, h);
    ASSERT_TRUE(golden) << "unreadable golden " << file;
    // Matching sizes, with the length check at the top, keep the index into golden within bounds
    // in the loop below.
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    size_t off = 0;
    int worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Widening to int keeps the difference signed: 10 against 14 gives 4 and counts as off, 10
        // against 13 gives 3 and passes.
        const int d = std::abs(int(pixels[i]) - int((*golden)[i]));
        worst = std::max(worst, d);
        if (d > golden_channel_tolerance) ++off;
    }
    EXPECT_EQ(off, 0u) << name << ": " << off << " channels differ, worst by " << worst;
}

}  // namespace quorvane::gpu::test_draw
