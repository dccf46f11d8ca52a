#include "agent_tools/image_ops.h"

#include <stb_image_resize.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "agent_tools/executor.h"

namespace quorvane::agent_tools {
namespace {

using nlohmann::json;
using host::ImagePlanes;
using Plane = std::vector<uint16_t>;

enum class Channels { Colour, All };

// The parameters of one call: integers only as non-negative JSON integers, numbers as any JSON
// number narrowed to float, the direction only as a text; anything else is the default.
struct Params {
    const json& value;

    uint64_t integer(std::string_view key, uint64_t fallback) const {
        return value.is_object() ? count_arg(value, key).value_or(fallback) : fallback;
    }
    float number(std::string_view key, float fallback) const {
        if (!value.is_object()) return fallback;
        auto it = value.find(key);
        return it != value.end() && it->is_number() ? it->get<float>() : fallback;
    }
    std::string text(std::string_view key, std::string_view fallback) const {
        return value.is_object() ? text_arg(value, key).value_or(std::string(fallback)) : std::string(fallback);
    }
};

size_t colour_planes(const ImagePlanes& image, Channels which) {
    return which == Channels::All || !image.has_alpha() ? image.channels() : image.channels() - 1;
}

// Every sample of the chosen planes through `f`, given the sample and the image's max.
template <typename F>
void each_sample(ImagePlanes& image, Channels which, F f) {
    const uint32_t max = image.max_sample();
    for (size_t c = 0; c < colour_planes(image, which); ++c)
        for (uint16_t& s : image.planes[c]) s = uint16_t(f(uint32_t(s), max));
}

uint16_t clamp_sample(double v, uint32_t max) {
    if (!(v > 0)) return 0;  // NaN too
    return uint16_t(std::min(v, double(max)));
}

// The size check of an operation that makes a new image, before anything is allocated.
Result<void> check_result_size(std::string_view op, uint64_t width, uint64_t height, uint64_t channels) {
    if (width == 0 || height == 0) return Error::msg("{}: {}x{} has no pixels", op, width, height);
    if (width > host::max_planes_side_px || height > host::max_planes_side_px)
        return Error::msg("{}: {}x{} is over {} pixels a side", op, width, height, host::max_planes_side_px);
    if (host::planes_bytes(width, height, channels) > host::max_inflated_bytes)
        return Error::msg("{}: {}x{} needs more than {} bytes", op, width, height, host::max_inflated_bytes);
    return ok();
}

// Each plane remapped: output (x, y) of an out_w x out_h image takes input `source(x, y)`.
template <typename F>
void remap(ImagePlanes& image, uint32_t out_w, uint32_t out_h, F source) {
    for (Plane& plane : image.planes) {
        Plane out(size_t(out_w) * out_h);
        for (uint32_t y = 0; y < out_h; ++y)
            for (uint32_t x = 0; x < out_w; ++x) out[size_t(y) * out_w + x] = plane[source(x, y)];
        plane = std::move(out);
    }
    image.width = out_w;
    image.height = out_h;
}

Result<void> resize(ImagePlanes& image, const Params& p) {
    const uint64_t w = p.integer("width", 256), h = p.integer("height", 256);
    TRY(check_result_size("resize", w, h, image.channels()));
    for (Plane& plane : image.planes) {
        Plane out(size_t(w) * h);
        int done = 0;
        if (image.bit_depth == 16) {
            done = stbir_resize_uint16_generic(plane.data(), int(image.width), int(image.height), 0, out.data(), int(w),
                                               int(h), 0, 1, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                               STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
        } else {
            std::vector<uint8_t> in(plane.begin(), plane.end());
            std::vector<uint8_t> small(out.size());
            done = stbir_resize_uint8_generic(in.data(), int(image.width), int(image.height), 0, small.data(), int(w),
                                              int(h), 0, 1, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                              STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
            std::copy(small.begin(), small.end(), out.begin());
        }
        if (!done) return Error::msg("resize: {}x{} failed", w, h);
        plane = std::move(out);
    }
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    return ok();
}

Result<void> crop(ImagePlanes& image, const Params& p) {
    const uint64_t x = p.integer("x", 0), y = p.integer("y", 0);
    const uint64_t w = p.integer("width", 100), h = p.integer("height", 100);
    if (x + w > image.width)
        return Error::msg("crop: x + width ({}) exceeds the image width ({})", x + w, image.width);
    TRY(check_result_size("crop", w, h, image.channels()));
    for (Plane& plane : image.planes) {
        Plane out(size_t(w) * h, 0);
        // Rows below the input's last row stay zero.
        for (uint64_t r = 0; r < h && y + r < image.height; ++r)
            std::copy_n(plane.begin() + ptrdiff_t((y + r) * image.width + x), w, out.begin() + ptrdiff_t(r * w));
        plane = std::move(out);
    }
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    return ok();
}

Result<void> flip(ImagePlanes& image, const Params&) {
    for (Plane& plane : image.planes) std::reverse(plane.begin(), plane.end());
    return ok();
}

Result<void> vflip(ImagePlanes& image, const Params&) {
    const size_t w = image.width;
    for (Plane& plane : image.planes)
        for (size_t y = 0; y < image.height / 2; ++y)
            std::swap_ranges(plane.begin() + ptrdiff_t(y * w), plane.begin() + ptrdiff_t((y + 1) * w),
                             plane.begin() + ptrdiff_t((image.height - 1 - y) * w));
    return ok();
}

Result<void> mirror(ImagePlanes& image, const Params& p) {
    const std::string direction = p.text("direction", "horizontal");
    const size_t w = image.width, h = image.height;
    for (Plane& plane : image.planes) {
        if (direction == "vertical" || direction == "v") {
            for (size_t y = 0; y < h / 2; ++y)
                std::copy_n(plane.begin() + ptrdiff_t(y * w), w, plane.begin() + ptrdiff_t((h - 1 - y) * w));
        } else {
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w / 2; ++x) plane[y * w + x] = plane[y * w + (w - 1 - x)];
        }
    }
    return ok();
}

Result<void> rotate(ImagePlanes& image, const Params& p) {
    const float angle = p.number("angle", 90);
    const size_t w = image.width, h = image.height;
    if (angle == 180) return flip(image, p);
    if (angle != 90 && angle != 270) return Error("rotate: angle must be 90, 180 or 270");
    TRY(check_result_size("rotate", h, w, image.channels()));
    // Clockwise: output (x, y) of the h x w result shows input (y, h - 1 - x) at 90 degrees and
    // (w - 1 - y, x) at 270.
    if (angle == 90) remap(image, uint32_t(h), uint32_t(w), [&](size_t x, size_t y) { return (h - 1 - x) * w + y; });
    else remap(image, uint32_t(h), uint32_t(w), [&](size_t x, size_t y) { return x * w + (w - 1 - y); });
    return ok();
}

Result<void> transpose(ImagePlanes& image, const Params&) {
    const size_t w = image.width, h = image.height;
    TRY(check_result_size("transpose", h, w, image.channels()));
    remap(image, uint32_t(h), uint32_t(w), [&](size_t x, size_t y) { return x * w + y; });
    return ok();
}

// One run of `count` samples `step` apart blurred by a window of n samples centred on each,
// edges repeated, means rounded half up; `line` is scratch space.
void blur_line(uint16_t* first, size_t count, size_t step, uint64_t radius, std::vector<uint32_t>& line) {
    if (count < 2) return;
    const uint64_t n = std::min<uint64_t>(2 * radius + 1, count);
    const int64_t before = int64_t((n - 1) / 2);
    line.resize(count);
    for (size_t i = 0; i < count; ++i) line[i] = first[i * step];
    auto at = [&](int64_t i) { return uint64_t(line[size_t(std::clamp<int64_t>(i, 0, int64_t(count) - 1))]); };
    uint64_t sum = 0;
    for (int64_t k = -before; k < int64_t(n) - before; ++k) sum += at(k);
    for (size_t i = 0; i < count; ++i) {
        first[i * step] = uint16_t((2 * sum + n) / (2 * n));
        sum += at(int64_t(i) - before + int64_t(n));
        sum -= at(int64_t(i) - before);
    }
}

Result<void> blur(ImagePlanes& image, const Params& p) {
    const uint64_t radius = p.integer("radius", 3);
    if (radius == 0) return ok();
    const size_t w = image.width, h = image.height;
    std::vector<uint32_t> line;
    for (Plane& plane : image.planes) {
        for (size_t y = 0; y < h; ++y) blur_line(plane.data() + y * w, w, 1, radius, line);
        for (size_t x = 0; x < w; ++x) blur_line(plane.data() + x, h, w, radius, line);
    }
    return ok();
}

Result<void> contrast(ImagePlanes& image, const Params& p) {
    if (image.bit_depth != 8)
        return Error::msg("contrast needs an 8-bit image; this one has {}-bit samples", image.bit_depth);
    const float value = p.number("value", 1.5f);
    const float factor = 259.0f * (value + 255.0f) / (255.0f * (259.0f - value));
    each_sample(image, Channels::Colour,
                [&](uint32_t s, uint32_t max) { return clamp_sample(factor * (float(s) - 128.0f) + 128.0f, max); });
    return ok();
}

Result<void> grayscale(ImagePlanes& image, const Params&) {
    // A grey image is its own luma.
    if (image.channels() < 3) return ok();
    Plane& r = image.planes[0];
    Plane& g = image.planes[1];
    Plane& b = image.planes[2];
    for (size_t i = 0; i < r.size(); ++i) {
        const uint64_t luma = (2126 * uint64_t(r[i]) + 7152 * uint64_t(g[i]) + 722 * uint64_t(b[i])) / 10000;
        r[i] = g[i] = b[i] = uint16_t(luma);
    }
    return ok();
}

Result<void> gamma(ImagePlanes& image, const Params& p) {
    const float value = p.number("value", 2.2f);
    const uint32_t max = image.max_sample();
    std::vector<uint16_t> table(max + 1);
    for (uint32_t s = 0; s <= max; ++s)
        table[s] = clamp_sample(double(max) * std::pow(double(s) / double(max), double(value)), max);
    each_sample(image, Channels::All, [&](uint32_t s, uint32_t) { return table[s]; });
    return ok();
}

Result<void> sobel(ImagePlanes& image, const Params&) {
    const int64_t w = image.width, h = image.height;
    const double max = image.max_sample();
    for (size_t c = 0; c < colour_planes(image, Channels::Colour); ++c) {
        const Plane in = image.planes[c];
        auto at = [&](int64_t x, int64_t y) {
            return double(in[size_t(std::clamp<int64_t>(y, 0, h - 1) * w + std::clamp<int64_t>(x, 0, w - 1))]);
        };
        Plane& out = image.planes[c];
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                const double gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                                  2 * at(x - 1, y) - at(x - 1, y + 1);
                const double gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                                  2 * at(x, y - 1) - at(x + 1, y - 1);
                out[size_t(y * w + x)] = clamp_sample(std::sqrt(gx * gx + gy * gy), uint32_t(max));
            }
        }
    }
    return ok();
}

Result<void> median(ImagePlanes& image, const Params& p) {
    const uint64_t radius = p.integer("radius", 3);
    if (radius > max_median_radius) return Error::msg("median radius must be at most {}", max_median_radius);
    if (radius == 0) return ok();
    const int64_t w = image.width, h = image.height, r = int64_t(radius);
    std::vector<uint16_t> window;
    window.reserve(size_t((2 * r + 1) * (2 * r + 1)));
    for (size_t c = 0; c < colour_planes(image, Channels::Colour); ++c) {
        const Plane in = image.planes[c];
        Plane& out = image.planes[c];
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                window.clear();
                for (int64_t dy = -r; dy <= r; ++dy) {
                    const size_t row = size_t(std::clamp<int64_t>(y + dy, 0, h - 1) * w);
                    for (int64_t dx = -r; dx <= r; ++dx)
                        window.push_back(in[row + size_t(std::clamp<int64_t>(x + dx, 0, w - 1))]);
                }
                auto middle = window.begin() + ptrdiff_t(window.size() / 2);
                std::nth_element(window.begin(), middle, window.end());
                out[size_t(y * w + x)] = *middle;
            }
        }
    }
    return ok();
}

Result<void> stretch_contrast(ImagePlanes& image, const Params& p) {
    const uint32_t max = image.max_sample();
    auto bound = [&](float v) { return uint32_t(clamp_sample(v, max)); };
    const uint32_t lower = bound(p.number("lower", 0)), upper = bound(p.number("upper", 255));
    if (upper < lower) return Error("upper must be strictly greater than lower");
    each_sample(image, Channels::Colour, [&](uint32_t s, uint32_t) -> uint32_t {
        if (s >= upper) return max;
        if (s <= lower) return 0;
        return uint32_t(uint64_t(s - lower) * max / (upper - lower + 1));
    });
    return ok();
}

Result<void> brighten(ImagePlanes& image, const Params& p) {
    const float shift = std::clamp(p.number("value", 20), -1.0f, 1.0f) * float(image.max_sample());
    each_sample(image, Channels::Colour, [&](uint32_t s, uint32_t max) { return clamp_sample(float(s) + shift, max); });
    return ok();
}

Result<void> invert(ImagePlanes& image, const Params&) {
    each_sample(image, Channels::Colour, [](uint32_t s, uint32_t max) { return max - s; });
    return ok();
}

Result<void> exposure(ImagePlanes& image, const Params& p) {
    const float value = p.number("value", 1);
    each_sample(image, Channels::Colour, [&](uint32_t s, uint32_t max) { return clamp_sample(float(s) * value, max); });
    return ok();
}

Result<void> threshold(ImagePlanes& image, const Params& p) {
    const uint32_t t = clamp_sample(p.number("value", 128), image.max_sample());
    each_sample(image, Channels::Colour, [&](uint32_t s, uint32_t max) { return s > t ? max : 0u; });
    return ok();
}

using Operation = Result<void> (*)(ImagePlanes&, const Params&);

struct OperationRow {
    std::string_view name;
    Operation run;
};

constexpr std::array<OperationRow, 19> operations = {{
    {"resize", resize},       {"crop", crop},           {"flip", flip},
    {"vflip", vflip},         {"mirror", mirror},       {"rotate", rotate},
    {"blur", blur},           {"box_blur", blur},       {"brighten", brighten},
    {"contrast", contrast},   {"grayscale", grayscale}, {"invert", invert},
    {"exposure", exposure},   {"gamma", gamma},         {"threshold", threshold},
    {"sobel", sobel},         {"median", median},       {"stretch_contrast", stretch_contrast},
    {"transpose", transpose},
}};

const OperationRow* find_operation(std::string_view name) {
    for (const OperationRow& row : operations)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

bool is_image_operation(std::string_view name) { return find_operation(name) != nullptr; }

Result<void> apply_image_operation(ImagePlanes& image, std::string_view name, const json& params) {
    const OperationRow* row = find_operation(name);
    if (!row) return Error::msg("Unknown operation: {}. Available: {}", name, image_operation_list);
    return row->run(image, Params{params});
}

}  // namespace quorvane::agent_tools
