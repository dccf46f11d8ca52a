// What the image operations cost. First the median filter against the whole-window reference it
// replaced (per sample, on noise and on a smooth picture, for a few radii; the reference runs on
// a smaller plane, its cost per sample being the same), with the ratio of the two; then every
// operation with its defaults, and a few wide ones, on an 8192 x 8192 RGB image: the time, the
// steps the operation was estimated at, the time per step, and so how long the step bound
// (max_image_operation_steps) lets one operation hold its thread on this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/image_ops.h"
#include "agent_tools/median_filter.h"
#include "bench_stats.h"
#include "support/whole_window_median.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
using Plane = std::vector<uint16_t>;

enum class Picture { Noise, Smooth };

Plane picture(Picture kind, uint32_t w, uint32_t h) {
    std::mt19937 random(76);
    Plane plane(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t smooth = std::min(255u, (x / 8 + y / 5) % 240 + uint32_t(random() % 6));
            plane[size_t(y) * w + x] = uint16_t(kind == Picture::Noise ? random() % 256 : smooth);
        }
    }
    return plane;
}

// Nanoseconds a sample, the best of `rounds`.
template <typename F>
double ns_per_sample(F filter, size_t samples, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        filter();
        ms.push_back(bench::ms_since(start));
    }
    return *std::min_element(ms.begin(), ms.end()) * 1e6 / double(samples);
}

void compare_medians() {
    std::printf("median filter, 8-bit, ns per sample (reference: every window gathered whole):\n");
    std::printf("  %-7s %6s  %10s %10s %8s\n", "picture", "radius", "reference", "sliding", "ratio");
    for (Picture kind : {Picture::Noise, Picture::Smooth}) {
        for (uint32_t radius : {1u, 3u, 10u, 16u}) {
            const uint32_t side = 1024, small = radius <= 3 ? 256 : 96;
            const Plane big = picture(kind, side, side), little = picture(kind, small, small);
            Plane out(big.size());
            const double ours = ns_per_sample(
                [&] { agent_tools::median_filter(big, out, side, side, radius, 8); }, big.size(), 3);
            const double theirs = ns_per_sample(
                [&] { test::whole_window_median(little, std::span(out).first(little.size()), small, small, radius); },
                little.size(), 1);
            std::printf("  %-7s %6u  %10.1f %10.1f %7.1fx\n", kind == Picture::Noise ? "noise" : "smooth", radius, theirs,
                        ours, theirs / ours);
        }
    }
}

void every_operation() {
    constexpr uint32_t side = 8192;
    host::ImagePlanes image{side, side, 8, {}};
    for (int c = 0; c < 3; ++c) image.planes.push_back(picture(c == 1 ? Picture::Noise : Picture::Smooth, side, side));
    struct Row {
        const char* op;
        nlohmann::json params;
    };
    const Row rows[] = {
        {"resize", {}}, {"resize", {{"width", 16384}, {"height", 8192}}}, {"resize", {{"width", 1}, {"height", 1}}},
        {"crop", {{"width", 8192}, {"height", 8192}}}, {"flip", {}}, {"vflip", {}}, {"mirror", {}}, {"rotate", {}},
        {"transpose", {}}, {"blur", {}}, {"brighten", {}}, {"contrast", {}}, {"grayscale", {}}, {"invert", {}},
        {"exposure", {}}, {"gamma", {}}, {"threshold", {}}, {"sobel", {}}, {"stretch_contrast", {}},
        {"median", {{"radius", 1}}}, {"median", {{"radius", 2}}}, {"median", {}},
    };
    std::printf("\nevery operation on %ux%u RGB, 8-bit:\n", side, side);
    std::printf("  %-16s %-30s %9s %12s %8s\n", "operation", "parameters", "ms", "steps", "ns/step");
    // Only a median filter can come near the bound; what the other operations spend a step on
    // shows what an image of the largest size costs them.
    double slowest = 0, slowest_median = 0;
    for (const Row& row : rows) {
        const std::string params = row.params.is_null() ? "" : row.params.dump();
        const nlohmann::json given = row.params.is_null() ? nlohmann::json::object() : row.params;
        auto steps = agent_tools::image_operation_steps(side, side, 3, 8, row.op, given);
        if (!steps) {
            std::printf("  %-16s %-30s refused: %s\n", row.op, params.c_str(), steps.error().to_string().c_str());
            continue;
        }
        host::ImagePlanes copy = image;
        const auto start = Clock::now();
        auto done = agent_tools::apply_image_operation(copy, row.op, given);
        const double ms = bench::ms_since(start);
        if (!done) {
            std::printf("  %-16s %-30s failed: %s\n", row.op, params.c_str(), done.error().to_string().c_str());
            continue;
        }
        const double ns = ms * 1e6 / double(std::max<uint64_t>(*steps, 1));
        std::printf("  %-16s %-30s %9.0f %12llu %8.2f\n", row.op, params.c_str(), ms, (unsigned long long)*steps, ns);
        slowest = std::max(slowest, ns);
        if (std::string_view(row.op) == "median") slowest_median = std::max(slowest_median, ns);
    }
    const double bound = double(agent_tools::max_image_operation_steps);
    std::printf("at the bound of %.0f steps an operation holds its thread about %.1f s (a median filter's "
                "slowest step), %.1f s at the slowest step of all\n",
                bound, slowest_median * bound / 1e9, slowest * bound / 1e9);
}

}  // namespace

int main() {
    compare_medians();
    every_operation();
    return 0;
}
