#include "agent_tools/image_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>

#include <fmt/format.h>

namespace quorvane::agent_tools {
namespace {

using host::ImagePlanes;
using nlohmann::json;

constexpr uint64_t u64_max = UINT64_MAX;

// A w x h image of two planes: a gradient that tells columns and rows apart, and a flat one.
ImagePlanes gradient(uint32_t w, uint32_t h, uint16_t flat = 77) {
    ImagePlanes image{w, h, 8, {std::vector<uint16_t>(size_t(w) * h), std::vector<uint16_t>(size_t(w) * h, flat)}};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) image.planes[0][size_t(y) * w + x] = uint16_t((x * 37 + y * 11) % 256);
    return image;
}

// The operation's outcome as text: "WxH" or its refusal.
std::string outcome(ImagePlanes& image, std::string_view op, const json& params) {
    auto done = apply_image_operation(image, op, params);
    if (!done.ok()) return done.error().to_string();
    return std::to_string(image.width) + "x" + std::to_string(image.height);
}

// Every pair of sides from 1 to 64, shrinking and growing, along each axis and both at once: the
// result has the asked size, a flat plane stays flat, and no sample leaves the input's range.
TEST(ImageResize, EverySmallPairOfSidesResizes) {
    struct Shape {
        uint32_t in_w, in_h, out_w, out_h;
    };
    for (uint32_t from = 1; from <= 64; ++from) {
        for (uint32_t to = 1; to <= 64; ++to) {
            const Shape shapes[] = {{from, 7, to, 5}, {7, from, 5, to}, {from, from, to, to}};
            for (const Shape& s : shapes) {
                ImagePlanes image = gradient(s.in_w, s.in_h);
                const auto [low, high] = std::minmax_element(image.planes[0].begin(), image.planes[0].end());
                const uint16_t lowest = *low, highest = *high;
                ASSERT_EQ(outcome(image, "resize", {{"width", s.out_w}, {"height", s.out_h}}),
                          std::to_string(s.out_w) + "x" + std::to_string(s.out_h))
                    << s.in_w << "x" << s.in_h;
                ASSERT_EQ(image.planes[0].size(), size_t(s.out_w) * s.out_h);
                for (uint16_t v : image.planes[0]) ASSERT_TRUE(v >= lowest && v <= highest) << v;
                for (uint16_t v : image.planes[1]) ASSERT_EQ(v, 77);
            }
        }
    }
}

TEST(ImageResize, SizesThatOnceAbortedResize) {
    struct Case {
        uint32_t in_w, in_h, out_w, out_h;
    };
    const Case cases[] = {{64, 64, 50, 50}, {256, 256, 200, 200}, {5, 7, 1, 5}, {7, 5, 5, 2}, {1, 1, 16384, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h);
        ImagePlanes image = gradient(c.in_w, c.in_h, 65535);
        image.bit_depth = 16;
        EXPECT_EQ(outcome(image, "resize", {{"width", c.out_w}, {"height", c.out_h}}),
                  std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
        EXPECT_TRUE(std::all_of(image.planes[1].begin(), image.planes[1].end(), [](uint16_t v) { return v == 65535; }));
    }
}

TEST(ImageResize, GrowingIsBilinearWithTheEdgesRepeated) {
    ImagePlanes image{2, 1, 8, {{0, 255}}};
    ASSERT_EQ(outcome(image, "resize", {{"width", 4}, {"height", 3}}), "4x3");
    // Output centres fall at -0.25, 0.25, 0.75 and 1.25 input samples.
    const std::vector<uint16_t> row = {0, 64, 191, 255};
    for (uint32_t y = 0; y < 3; ++y)
        EXPECT_EQ(std::vector<uint16_t>(image.planes[0].begin() + y * 4, image.planes[0].begin() + y * 4 + 4), row);
}

// The neighbourhood operations read each sample's neighbours as plainly as they are defined:
// the edge sample repeating past the border, on planes narrower and wider than the blur's
// strips of columns, in both depths.
uint16_t clamped(const std::vector<uint16_t>& plane, int64_t w, int64_t h, int64_t x, int64_t y) {
    return plane[size_t(std::clamp<int64_t>(y, 0, h - 1) * w + std::clamp<int64_t>(x, 0, w - 1))];
}

std::vector<uint16_t> plain_sobel(const std::vector<uint16_t>& in, int64_t w, int64_t h, double max) {
    std::vector<uint16_t> out(in.size());
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            auto at = [&](int64_t dx, int64_t dy) { return double(clamped(in, w, h, x + dx, y + dy)); };
            const double gx = at(1, -1) + 2 * at(1, 0) + at(1, 1) - at(-1, -1) - 2 * at(-1, 0) - at(-1, 1);
            const double gy = at(-1, 1) + 2 * at(0, 1) + at(1, 1) - at(-1, -1) - 2 * at(0, -1) - at(1, -1);
            out[size_t(y * w + x)] = uint16_t(std::min(std::sqrt(gx * gx + gy * gy), max));
        }
    }
    return out;
}

// The mean of n = min(2r + 1, length) samples centred on each, rounded half up, along the rows
// and then along the columns; a line shorter than 2 stays.
std::vector<uint16_t> plain_blur(std::vector<uint16_t> plane, int64_t w, int64_t h, int64_t r) {
    auto pass = [&](int64_t lines, int64_t length, auto index) {
        if (length < 2) return;
        const int64_t n = std::min(2 * r + 1, length), before = (n - 1) / 2;
        std::vector<uint16_t> line(static_cast<size_t>(length));
        for (int64_t l = 0; l < lines; ++l) {
            for (int64_t i = 0; i < length; ++i) line[size_t(i)] = plane[index(l, i)];
            for (int64_t i = 0; i < length; ++i) {
                uint64_t sum = 0;
                for (int64_t k = i - before; k < i - before + n; ++k) sum += line[size_t(std::clamp<int64_t>(k, 0, length - 1))];
                plane[index(l, i)] = uint16_t((2 * sum + uint64_t(n)) / (2 * uint64_t(n)));
            }
        }
    };
    pass(h, w, [&](int64_t y, int64_t x) { return size_t(y * w + x); });
    pass(w, h, [&](int64_t x, int64_t y) { return size_t(y * w + x); });
    return plane;
}

TEST(ImageNeighbourhoods, SobelAndBlurReadTheirNeighboursPlainly) {
    struct Shape {
        uint32_t w, h;
    };
    const Shape shapes[] = {{1, 1},  {1, 7},  {7, 1},  {2, 2},  {5, 3},
                            {31, 4}, {32, 5}, {33, 6}, {70, 9}, {3, 40}, {16384, 1}};
    std::mt19937 random(7);
    for (uint32_t depth : {8u, 16u}) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(testing::Message() << shape.w << "x" << shape.h << ", " << depth << "-bit");
            const uint32_t max = depth == 16 ? 65535 : 255;
            ImagePlanes image{shape.w, shape.h, depth, {std::vector<uint16_t>(size_t(shape.w) * shape.h)}};
            for (uint16_t& v : image.planes[0]) v = uint16_t(random() % 3 == 0 ? max : random() % (max + 1));
            const std::vector<uint16_t> in = image.planes[0];
            ImagePlanes edges = image;
            ASSERT_EQ(outcome(edges, "sobel", json::object()), std::to_string(shape.w) + "x" + std::to_string(shape.h));
            EXPECT_EQ(edges.planes[0], plain_sobel(in, shape.w, shape.h, max));
            // The widest window: the means of 16384 samples round as exactly as those of 3.
            for (int64_t radius : {1, 2, 5, 40, 8191}) {
                SCOPED_TRACE(radius);
                ImagePlanes blurred = image;
                ASSERT_EQ(outcome(blurred, "blur", {{"radius", radius}}), std::to_string(shape.w) + "x" + std::to_string(shape.h));
                EXPECT_EQ(blurred.planes[0], plain_blur(in, shape.w, shape.h, radius));
            }
        }
    }
}

// Offsets and sizes up to 2^64 - 1, as a JSON integer can give them, are refused whole or fit:
// none wraps into a copy from outside the image.
TEST(ImageParameters, HugeOffsetsAndSizesFailOrFitWithoutWrapping) {
    struct Case {
        std::string_view op;
        json params;
        std::string outcome;
    };
    const Case cases[] = {
        {"crop", {{"x", u64_max}, {"width", 100}}, "crop: x + width (18446744073709551715) exceeds the image width (40)"},
        {"crop", {{"x", u64_max - 99}, {"width", 100}}, "crop: x + width (18446744073709551616) exceeds the image width (40)"},
        {"crop", {{"x", 1}, {"width", u64_max}}, "crop: x + width (18446744073709551616) exceeds the image width (40)"},
        {"crop", {{"x", uint64_t(1) << 63}, {"width", uint64_t(1) << 63}},
         "crop: x + width (18446744073709551616) exceeds the image width (40)"},
        {"crop", {{"x", 41}, {"width", 0}}, "crop: x + width (41) exceeds the image width (40)"},
        {"crop", {{"x", 40}, {"width", 0}}, "crop: 0x100 has no pixels"},
        {"crop", {{"width", 10}, {"height", u64_max}}, "crop: 10x18446744073709551615 is over 16384 pixels a side"},
        {"crop", {{"x", 30}, {"width", 10}, {"y", u64_max}, {"height", 10}}, "10x10"},
        {"resize", {{"width", u64_max}, {"height", u64_max}},
         "resize: 18446744073709551615x18446744073709551615 is over 16384 pixels a side"},
        {"resize", {{"width", uint64_t(1) << 32}, {"height", 1}}, "resize: 4294967296x1 is over 16384 pixels a side"},
        {"resize", {{"width", 1}, {"height", (uint64_t(1) << 32) + 1}}, "resize: 1x4294967297 is over 16384 pixels a side"},
        {"median", {{"radius", u64_max}}, "median radius must be at most 16384"},
        {"median", {{"radius", 16385}}, "median radius must be at most 16384"},
        {"median", {{"radius", 16384}}, "40x20"},
        {"blur", {{"radius", u64_max}}, "40x20"},
        {"rotate", {{"angle", 1e300}}, "rotate: angle must be 90, 180 or 270"},
        {"exposure", {{"value", 1e300}}, "40x20"},
        {"contrast", {{"value", -1e300}}, "40x20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.params.dump());
        ImagePlanes image = gradient(40, 20);
        const ImagePlanes before = image;
        EXPECT_EQ(outcome(image, c.op, c.params), c.outcome);
        if (c.outcome.find(' ') != std::string::npos) {
            EXPECT_EQ(image.planes, before.planes) << "a refusal changes nothing";
        }
    }
}

TEST(ImageParameters, ACropBelowTheImageIsAllZero) {
    for (uint64_t y : {uint64_t(20), uint64_t(1000), u64_max - 4, u64_max}) {
        SCOPED_TRACE(y);
        ImagePlanes image = gradient(40, 20);
        ASSERT_EQ(outcome(image, "crop", {{"x", 0}, {"y", y}, {"width", 10}, {"height", 10}}), "10x10");
        for (const auto& plane : image.planes)
            EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](uint16_t v) { return v == 0; }));
    }
}

TEST(ImageParameters, ARadiusPastTheImageBlursWholeLines) {
    ImagePlanes whole = gradient(40, 20);
    ASSERT_EQ(outcome(whole, "blur", {{"radius", 1000}}), "40x20");
    for (uint64_t radius : {uint64_t(40), uint64_t(1) << 63, u64_max}) {
        SCOPED_TRACE(radius);
        ImagePlanes image = gradient(40, 20);
        ASSERT_EQ(outcome(image, "blur", {{"radius", radius}}), "40x20");
        EXPECT_EQ(image.planes, whole.planes);
    }
}

// What an operation may cost is checked before it starts. On the largest images an edit may hold
// (16384 a side, 1 GiB of samples) every operation fits with its defaults, and so do the widest
// resizes and a median of radius 1 on one colour plane; a median too wide for its image is
// refused with the image's size, the radius and the bound.
TEST(ImageWork, EveryOperationFitsTheLargestImagesButAWideMedian) {
    struct Shape {
        uint32_t w, h, channels;
    };
    const Shape largest[] = {{16384, 16384, 2}, {16384, 8192, 4}, {16384, 10922, 3}, {8192, 16384, 3}, {16384, 16384, 1}};
    const std::string_view names[] = {"resize", "crop", "flip", "vflip", "mirror", "rotate", "blur",
                                      "box_blur", "brighten", "contrast", "grayscale", "invert", "exposure",
                                      "gamma", "threshold", "sobel", "stretch_contrast", "transpose"};
    for (const Shape& shape : largest) {
        for (uint32_t depth : {8u, 16u}) {
            SCOPED_TRACE(testing::Message() << shape.w << "x" << shape.h << " x" << shape.channels << ", " << depth << "-bit");
            const json wide[] = {json::object(),
                                 {{"width", shape.w}, {"height", shape.h}},
                                 {{"width", shape.h}, {"height", shape.w}},
                                 {{"width", 1}, {"height", 1}},
                                 {{"width", shape.w}, {"height", 1}},
                                 {{"width", 1}, {"height", shape.h}}};
            for (std::string_view name : names) {
                if (name == "contrast" && depth == 16) continue;
                for (const json& params : name == "resize" ? std::span(wide) : std::span(wide).first(1)) {
                    SCOPED_TRACE(std::string(name) + " " + params.dump());
                    auto steps = image_operation_steps(shape.w, shape.h, shape.channels, depth, name, params);
                    ASSERT_TRUE(steps.ok()) << steps.error().to_string();
                    EXPECT_LE(*steps, max_image_operation_steps);
                }
            }
        }
    }
    EXPECT_TRUE(image_operation_steps(16384, 16384, 2, 8, "median", {{"radius", 1}}).ok());
    EXPECT_TRUE(image_operation_steps(4096, 4096, 4, 16, "median", json::object()).ok());

    auto wide_median = image_operation_steps(16384, 16384, 1, 8, "median", {{"radius", 16}});
    ASSERT_FALSE(wide_median.ok());
    const std::string refusal = wide_median.error().to_string();
    EXPECT_TRUE(refusal.starts_with("median: radius 16 on 16384x16384 is too much work (")) << refusal;
    EXPECT_TRUE(refusal.ends_with(fmt::format(" steps; the limit is {})", max_image_operation_steps))) << refusal;
}

// The refusal comes before any work, on the image itself: nothing in it changes.
TEST(ImageWork, AWideMedianOnTheLargestPlaneIsRefusedAtOnce) {
    constexpr uint32_t side = 16384;
    ImagePlanes image{side, side, 8, {}};
    image.planes.emplace_back(size_t(side) * side, 9);
    image.planes[0][size_t(side) * 100 + 100] = 200;
    const std::string refusal = outcome(image, "median", {{"radius", 16}});
    EXPECT_TRUE(refusal.starts_with("median: radius 16 on 16384x16384 is too much work (")) << refusal;
    EXPECT_EQ(image.planes[0][size_t(side) * 100 + 100], 200);
    EXPECT_EQ(image.width, side);
}

TEST(ImageParameters, PlanesThatDoNotMatchTheSizeAreRefused) {
    ImagePlanes short_plane = gradient(4, 4);
    short_plane.planes[1].pop_back();
    ImagePlanes no_planes{4, 4, 8, {}};
    ImagePlanes odd_depth = gradient(4, 4);
    odd_depth.bit_depth = 12;
    for (ImagePlanes* image : {&short_plane, &no_planes, &odd_depth}) {
        const std::string refused = outcome(*image, "crop", {{"width", 2}, {"height", 2}});
        EXPECT_EQ(refused, "the image is not 1 to 4 planes of 4x4 samples of 8 or 16 bits");
    }
    ImagePlanes no_pixels{0, 4, 8, {{}}};
    EXPECT_EQ(outcome(no_pixels, "resize", json::object()), "the image is not 1 to 4 planes of 0x4 samples of 8 or 16 bits");
}

}  // namespace
}  // namespace quorvane::agent_tools
