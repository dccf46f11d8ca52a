#include "agent_tools/image_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/median_filter.h"
#include "agent_tools/tool_args.h"
#include "core/json_member.h"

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
    // Narrowed as a float conversion saturates: a number past float's range is an infinity.
    float number(std::string_view key, float fallback) const {
        const json* member = core::find_member(value, key);
        if (!member || !member->is_number()) return fallback;
        const double d = member->get<double>();
        constexpr double largest = std::numeric_limits<float>::max();
        if (d > largest) return std::numeric_limits<float>::infinity();
        if (d < -largest) return -std::numeric_limits<float>::infinity();
        return float(d);
    }
    std::string text(std::string_view key, std::string_view fallback) const {
        return value.is_object() ? text_arg(value, key).value_or(std::string(fallback)) : std::string(fallback);
    }
};

size_t colour_planes(const ImagePlanes& image, Channels which) {
    return which == Channels::All || !image.has_alpha() ? image.channels() : image.channels() - 1;
}

// The samples of the chosen planes; also the steps of an operation that visits each once.
uint64_t samples(const ImagePlanes& image, Channels which) {
    return uint64_t(image.width) * image.height * colour_planes(image, which);
}

// A result size the gate will let through, so its products cannot wrap.
bool fits_a_side(uint64_t width, uint64_t height) {
    return width <= host::max_planes_side_px && height <= host::max_planes_side_px;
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

// An operation checked against its image and its parameters but not yet run: the size it will
// make, the steps it will take (max_image_operation_steps), what in the parameters drives them
// when it is more than the image's size ("radius 16"), and the work itself, which can no longer
// fail. Every operation is prepared first, so what a request may cost is decided in one place
// (admit) before anything is allocated or computed.
struct Prepared {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t steps = 0;
    std::string cost;
    std::function<void(ImagePlanes&)> run;
};

// An operation that keeps the image's size.
Prepared in_place(const ImagePlanes& image, uint64_t steps, std::function<void(ImagePlanes&)> run) {
    return {image.width, image.height, steps, {}, std::move(run)};
}

Error too_much_work(std::string_view op, const Prepared& prepared, const ImagePlanes& image, uint64_t steps,
                    uint64_t limit = max_image_operation_steps) {
    return Error::msg("{}: {}{}{}x{} is too much work ({} steps; the limit is {})", op, prepared.cost,
                      prepared.cost.empty() ? "" : " on ", image.width, image.height, steps, limit);
}

// The one gate between preparing an operation and running it. The sides and the bytes of the
// result are held to the edited image's limits, the sides first, so their product cannot wrap;
// then the work, so no request holds its thread for long.
Result<void> admit(std::string_view op, const Prepared& prepared, const ImagePlanes& image) {
    const uint64_t width = prepared.width, height = prepared.height;
    if (width == 0 || height == 0) return Error::msg("{}: {}x{} has no pixels", op, width, height);
    if (!fits_a_side(width, height))
        return Error::msg("{}: {}x{} is over {} pixels a side", op, width, height, host::max_planes_side_px);
    if (host::planes_bytes(width, height, image.channels()) > host::max_inflated_bytes)
        return Error::msg("{}: {}x{} needs more than {} bytes", op, width, height, host::max_inflated_bytes);
    if (prepared.steps > max_image_operation_steps) return too_much_work(op, prepared, image, prepared.steps);
    return ok();
}

// Whether an image's planes hold their samples, or it only describes the size of one.
enum class Samples { Held, Absent };

// What the operations take for granted of their image: one to four planes of width x height
// samples, at least one a side, 8 or 16 bits deep. The decoder makes no other; a caller that
// built its own planes wrongly is refused instead of read past.
Result<void> check_shape(const ImagePlanes& image, Samples samples) {
    const bool depth_ok = image.bit_depth == 8 || image.bit_depth == 16;
    const bool sides_ok = image.width >= 1 && image.height >= 1 && fits_a_side(image.width, image.height);
    bool planes_ok = image.channels() >= 1 && image.channels() <= 4;
    const size_t plane_size = samples == Samples::Held ? size_t(image.width) * image.height : 0;
    for (const Plane& plane : image.planes) planes_ok = planes_ok && plane.size() == plane_size;
    if (!depth_ok || !sides_ok || !planes_ok)
        return Error::msg("the image is not 1 to 4 planes of {}x{} samples of 8 or 16 bits", image.width, image.height);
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

// How the output samples of one axis take from the input samples: output i is the sum of
// weights[taps[i].at + k] * input[taps[i].first + k] for k below taps[i].count.
struct AxisFilter {
    struct Taps {
        uint32_t first = 0;
        uint32_t count = 0;
        size_t at = 0;
    };
    std::vector<Taps> taps;
    std::vector<double> weights;
};

// Bilinear resampling of one axis from `in` samples to `out`, as a tent filter over the input
// centred on each output sample's centre. When shrinking, the tent widens to the input distance
// between two output samples, so every input sample counts and none is skipped; past the edges
// the edge sample repeats. The input sample nearest a centre is at most half a sample away and
// the tent is at least one sample wide, so every output has a weight above zero: the weights
// always normalise, for any pair of sizes.
AxisFilter tent_filter(uint32_t in, uint32_t out) {
    const double scale = double(in) / double(out);
    const double radius = std::max(1.0, scale);
    const int64_t last_in = int64_t(in) - 1;
    AxisFilter filter;
    filter.taps.reserve(out);
    std::vector<double> raw;
    for (uint32_t o = 0; o < out; ++o) {
        const double centre = (double(o) + 0.5) * scale - 0.5;
        const int64_t lo = int64_t(std::floor(centre - radius)) + 1;
        const int64_t hi = int64_t(std::ceil(centre + radius)) - 1;
        const int64_t first = std::clamp<int64_t>(lo, 0, last_in);
        const int64_t last = std::clamp<int64_t>(hi, 0, last_in);
        raw.assign(size_t(last - first + 1), 0.0);
        double sum = 0;
        for (int64_t i = lo; i <= hi; ++i) {
            const double w = std::max(0.0, 1.0 - std::abs(double(i) - centre) / radius);
            raw[size_t(std::clamp<int64_t>(i, 0, last_in) - first)] += w;
            sum += w;
        }
        filter.taps.push_back({uint32_t(first), uint32_t(raw.size()), filter.weights.size()});
        for (double w : raw) filter.weights.push_back(w / sum);
    }
    return filter;
}

// Each plane resampled to out_w x out_h: every output row is the vertical filter's mix of input
// rows, then that row through the horizontal filter. One row of doubles is the only scratch.
void resample(ImagePlanes& image, uint32_t out_w, uint32_t out_h) {
    const uint32_t in_w = image.width, in_h = image.height;
    const AxisFilter across = tent_filter(in_w, out_w);
    const AxisFilter down = tent_filter(in_h, out_h);
    const uint32_t max = image.max_sample();
    std::vector<double> row(in_w);
    for (Plane& plane : image.planes) {
        Plane out(size_t(out_w) * out_h);
        for (uint32_t y = 0; y < out_h; ++y) {
            std::fill(row.begin(), row.end(), 0.0);
            const AxisFilter::Taps& rows = down.taps[y];
            for (uint32_t k = 0; k < rows.count; ++k) {
                const double w = down.weights[rows.at + k];
                const uint16_t* in = plane.data() + size_t(rows.first + k) * in_w;
                for (uint32_t x = 0; x < in_w; ++x) row[x] += w * in[x];
            }
            for (uint32_t x = 0; x < out_w; ++x) {
                const AxisFilter::Taps& columns = across.taps[x];
                double v = 0;
                for (uint32_t k = 0; k < columns.count; ++k) v += across.weights[columns.at + k] * row[columns.first + k];
                out[size_t(y) * out_w + x] = clamp_sample(v + 0.5, max);
            }
        }
        plane = std::move(out);
    }
    image.width = out_w;
    image.height = out_h;
}

// The most taps one output sample of tent_filter has: its tent reaches the larger of one input
// sample and the input distance between two outputs to either side, ends excluded.
uint64_t tent_taps(uint64_t in, uint64_t out) { return 2 * ((in + out - 1) / out) + 1; }

Result<Prepared> resize(const ImagePlanes& image, const Params& p) {
    const uint64_t w = p.integer("width", 256), h = p.integer("height", 256);
    // Every output row mixes its input rows at full width, then filters that row across; a tap
    // is a multiply-add in a loop the compiler vectorises, half a step.
    const uint64_t taps = w == 0 || h == 0 || !fits_a_side(w, h)
                              ? 0
                              : h * (tent_taps(image.height, h) * image.width + tent_taps(image.width, w) * w);
    const uint64_t steps = image.channels() * (taps / 2 + w * h);
    // Run only once admitted, so both fit a side.
    return Prepared{w, h, steps, {}, [w, h](ImagePlanes& image) { resample(image, uint32_t(w), uint32_t(h)); }};
}

Result<Prepared> crop(const ImagePlanes& image, const Params& p) {
    const uint64_t x = p.integer("x", 0), y = p.integer("y", 0);
    const uint64_t w = p.integer("width", 100), h = p.integer("height", 100);
    // Each side of the sum checked on its own: x + w may pass 2^64.
    if (x > image.width || w > image.width - x)
        return Error::msg("crop: x + width ({}) exceeds the image width ({})", static_cast<unsigned __int128>(x) + w,
                          image.width);
    // Rows below the input's last row stay zero; a y past it leaves them all zero.
    const uint64_t rows = y >= image.height ? 0 : std::min<uint64_t>(h, image.height - y);
    // A new plane to fill, then a copy.
    const uint64_t steps = fits_a_side(w, h) ? 2 * w * h * image.channels() : 0;
    return Prepared{w, h, steps, {}, [x, y, w, h, rows](ImagePlanes& image) {
                        for (Plane& plane : image.planes) {
                            Plane out(size_t(w * h), 0);
                            for (uint64_t r = 0; r < rows; ++r)
                                std::copy_n(plane.begin() + ptrdiff_t((y + r) * image.width + x), w,
                                            out.begin() + ptrdiff_t(r * w));
                            plane = std::move(out);
                        }
                        image.width = uint32_t(w);
                        image.height = uint32_t(h);
                    }};
}

void flip_planes(ImagePlanes& image) {
    for (Plane& plane : image.planes) std::reverse(plane.begin(), plane.end());
}

Result<Prepared> flip(const ImagePlanes& image, const Params&) {
    return in_place(image, samples(image, Channels::All), flip_planes);
}

Result<Prepared> vflip(const ImagePlanes& image, const Params&) {
    return in_place(image, samples(image, Channels::All), [](ImagePlanes& image) {
        const size_t w = image.width;
        for (Plane& plane : image.planes)
            for (size_t y = 0; y < image.height / 2; ++y)
                std::swap_ranges(plane.begin() + ptrdiff_t(y * w), plane.begin() + ptrdiff_t((y + 1) * w),
                                 plane.begin() + ptrdiff_t((image.height - 1 - y) * w));
    });
}

Result<Prepared> mirror(const ImagePlanes& image, const Params& p) {
    const bool vertical = [&] {
        const std::string direction = p.text("direction", "horizontal");
        return direction == "vertical" || direction == "v";
    }();
    return in_place(image, samples(image, Channels::All), [vertical](ImagePlanes& image) {
        const size_t w = image.width, h = image.height;
        for (Plane& plane : image.planes) {
            if (vertical) {
                for (size_t y = 0; y < h / 2; ++y)
                    std::copy_n(plane.begin() + ptrdiff_t(y * w), w, plane.begin() + ptrdiff_t((h - 1 - y) * w));
            } else {
                for (size_t y = 0; y < h; ++y)
                    for (size_t x = 0; x < w / 2; ++x) plane[y * w + x] = plane[y * w + (w - 1 - x)];
            }
        }
    });
}

// A turn fills new planes reading its input a column at a time, each sample from another row.
uint64_t remap_steps(const ImagePlanes& image) { return 4 * samples(image, Channels::All); }

Result<Prepared> rotate(const ImagePlanes& image, const Params& p) {
    const float angle = p.number("angle", 90);
    if (angle == 180) return in_place(image, samples(image, Channels::All), flip_planes);
    if (angle != 90 && angle != 270) return Error("rotate: angle must be 90, 180 or 270");
    // Clockwise: output (x, y) of the h x w result shows input (y, h - 1 - x) at 90 degrees and
    // (w - 1 - y, x) at 270.
    return Prepared{image.height, image.width, remap_steps(image), {}, [clockwise = angle == 90](ImagePlanes& image) {
                        const size_t w = image.width, h = image.height;
                        if (clockwise)
                            remap(image, uint32_t(h), uint32_t(w), [&](size_t x, size_t y) { return (h - 1 - x) * w + y; });
                        else
                            remap(image, uint32_t(h), uint32_t(w), [&](size_t x, size_t y) { return x * w + (w - 1 - y); });
                    }};
}

Result<Prepared> transpose(const ImagePlanes& image, const Params&) {
    return Prepared{image.height, image.width, remap_steps(image), {}, [](ImagePlanes& image) {
                        const size_t w = image.width, h = image.height;
                        remap(image, uint32_t(h), uint32_t(w), [&](size_t x, size_t y) { return x * w + y; });
                    }};
}

// One run of `count` samples `step` apart blurred by a window of n samples centred on each,
// edges repeated, means rounded half up; `line` is scratch space.
void blur_line(uint16_t* first, size_t count, size_t step, uint64_t radius, std::vector<uint32_t>& line) {
    if (count < 2) return;
    // A radius of a whole line or more is a window of the whole line; 2 * radius + 1 could wrap.
    const uint64_t n = radius >= count ? count : std::min<uint64_t>(2 * radius + 1, count);
    const int64_t before = int64_t((n - 1) / 2);
    line.resize(count);
    for (size_t i = 0; i < count; ++i) line[i] = first[i * step];
    auto at = [&](int64_t i) { return uint64_t(line[size_t(std::clamp<int64_t>(i, 0, int64_t(count) - 1))]); };
    uint64_t sum = 0;
    for (int64_t k = -before; k < int64_t(n) - before; ++k) sum += at(k);
    // The mean (2 sum + n) / 2n by a multiplication, as a division a sample would cost more than
    // the rest of the blur: a quotient below an integer is at least 1/2n below it, so adding half
    // of that before multiplying by the rounded reciprocal keeps each one in its own integer
    // (the rounding errs by less than 1e-10 for any line up to 16384 samples).
    const double inverse = 1.0 / double(2 * n);
    for (size_t i = 0; i < count; ++i) {
        first[i * step] = uint16_t((double(2 * sum + n) + 0.5) * inverse);
        sum += at(int64_t(i) - before + int64_t(n));
        sum -= at(int64_t(i) - before);
    }
}

constexpr size_t blur_strip_columns = 32;  // one 64-byte cache line of samples a row

Result<Prepared> blur(const ImagePlanes& image, const Params& p) {
    const uint64_t radius = p.integer("radius", 3);
    // Each of the two passes copies its line, sums its first window and moves it along, whatever
    // the radius; the columns are gathered into strips and back.
    const uint64_t steps = radius == 0 ? 0 : 6 * samples(image, Channels::All);
    return in_place(image, steps, [radius](ImagePlanes& image) {
        if (radius == 0) return;
        const size_t w = image.width, h = image.height;
        std::vector<uint32_t> line;
        Plane strip;
        for (Plane& plane : image.planes) {
            for (size_t y = 0; y < h; ++y) blur_line(plane.data() + y * w, w, 1, radius, line);
            // The columns a strip at a time, copied out row by row: read down a large plane, a
            // column would touch a new cache line for every sample, a strip stays in the cache.
            for (size_t x0 = 0; x0 < w; x0 += blur_strip_columns) {
                const size_t columns = std::min(blur_strip_columns, w - x0);
                strip.resize(columns * h);
                for (size_t y = 0; y < h; ++y)
                    std::copy_n(plane.begin() + ptrdiff_t(y * w + x0), columns, strip.begin() + ptrdiff_t(y * columns));
                for (size_t k = 0; k < columns; ++k) blur_line(strip.data() + k, h, columns, radius, line);
                for (size_t y = 0; y < h; ++y)
                    std::copy_n(strip.begin() + ptrdiff_t(y * columns), columns, plane.begin() + ptrdiff_t(y * w + x0));
            }
        }
    });
}

Result<Prepared> contrast(const ImagePlanes& image, const Params& p) {
    if (image.bit_depth != 8)
        return Error::msg("contrast needs an 8-bit image; this one has {}-bit samples", image.bit_depth);
    const float value = p.number("value", 1.5f);
    const float factor = 259.0f * (value + 255.0f) / (255.0f * (259.0f - value));
    return in_place(image, samples(image, Channels::Colour), [factor](ImagePlanes& image) {
        each_sample(image, Channels::Colour,
                    [&](uint32_t s, uint32_t max) { return clamp_sample(factor * (float(s) - 128.0f) + 128.0f, max); });
    });
}

Result<Prepared> grayscale(const ImagePlanes& image, const Params&) {
    return in_place(image, samples(image, Channels::Colour), [](ImagePlanes& image) {
        // A grey image is its own luma.
        if (image.channels() < 3) return;
        Plane& r = image.planes[0];
        Plane& g = image.planes[1];
        Plane& b = image.planes[2];
        for (size_t i = 0; i < r.size(); ++i) {
            const uint64_t luma = (2126 * uint64_t(r[i]) + 7152 * uint64_t(g[i]) + 722 * uint64_t(b[i])) / 10000;
            r[i] = g[i] = b[i] = uint16_t(luma);
        }
    });
}

Result<Prepared> gamma(const ImagePlanes& image, const Params& p) {
    const float value = p.number("value", 2.2f);
    return in_place(image, image.max_sample() + samples(image, Channels::All), [value](ImagePlanes& image) {
        const uint32_t max = image.max_sample();
        std::vector<uint16_t> table(max + 1);
        for (uint32_t s = 0; s <= max; ++s)
            table[s] = clamp_sample(double(max) * std::pow(double(s) / double(max), double(value)), max);
        each_sample(image, Channels::All, [&](uint32_t s, uint32_t) { return table[std::min(s, max)]; });
    });
}

// Row y of a plane with its edge samples repeated once at either end, as the Sobel kernel
// reads it.
void padded_row(const Plane& plane, size_t w, size_t y, std::vector<int32_t>& row) {
    row.resize(w + 2);
    const uint16_t* in = plane.data() + y * w;
    std::copy_n(in, w, row.begin() + 1);
    row[0] = in[0];
    row[w + 1] = in[w - 1];
}

Result<Prepared> sobel(const ImagePlanes& image, const Params&) {
    // Eight neighbours a sample in integers, and a square root.
    return in_place(image, 3 * samples(image, Channels::Colour), [](ImagePlanes& image) {
        const size_t w = image.width, h = image.height;
        const uint32_t max = image.max_sample();
        // The rows above, at and below the one being written, copied before it is overwritten.
        std::vector<int32_t> above, here, below;
        for (size_t c = 0; c < colour_planes(image, Channels::Colour); ++c) {
            Plane& plane = image.planes[c];
            padded_row(plane, w, 0, here);
            above = here;
            for (size_t y = 0; y < h; ++y) {
                if (y + 1 < h)
                    padded_row(plane, w, y + 1, below);
                else
                    below = here;
                uint16_t* out = plane.data() + y * w;
                for (size_t x = 0; x < w; ++x) {
                    const int64_t gx =
                        above[x + 2] + 2 * here[x + 2] + below[x + 2] - above[x] - 2 * here[x] - below[x];
                    const int64_t gy =
                        below[x] + 2 * below[x + 1] + below[x + 2] - above[x] - 2 * above[x + 1] - above[x + 2];
                    // The sums are exact integers, so the root is the same in any order of adding.
                    out[x] = clamp_sample(std::sqrt(double(gx * gx + gy * gy)), max);
                }
                std::swap(above, here);
                std::swap(here, below);
            }
        }
    });
}

Result<Prepared> median(const ImagePlanes& image, const Params& p) {
    const uint64_t radius = p.integer("radius", 3);
    if (radius > max_median_radius) return Error::msg("median radius must be at most {}", max_median_radius);
    const uint64_t planes = colour_planes(image, Channels::Colour);
    const uint64_t steps = radius == 0 ? 0 : planes * median_filter_steps(image.width, image.height, radius);
    Prepared prepared = in_place(image, steps, [radius = uint32_t(radius)](ImagePlanes& image) {
        if (radius == 0) return;
        for (size_t c = 0; c < colour_planes(image, Channels::Colour); ++c) {
            const Plane in = image.planes[c];
            median_filter(in, image.planes[c], image.width, image.height, radius, image.bit_depth);
        }
    });
    prepared.cost = fmt::format("radius {}", radius);
    return prepared;
}

Result<Prepared> stretch_contrast(const ImagePlanes& image, const Params& p) {
    const uint32_t max = image.max_sample();
    auto bound = [&](float v) { return uint32_t(clamp_sample(v, max)); };
    const uint32_t lower = bound(p.number("lower", 0)), upper = bound(p.number("upper", 255));
    if (upper < lower) return Error("upper must be strictly greater than lower");
    return in_place(image, samples(image, Channels::Colour), [lower, upper](ImagePlanes& image) {
        each_sample(image, Channels::Colour, [&](uint32_t s, uint32_t max) -> uint32_t {
            if (s >= upper) return max;
            if (s <= lower) return 0;
            return uint32_t(uint64_t(s - lower) * max / (upper - lower + 1));
        });
    });
}

Result<Prepared> brighten(const ImagePlanes& image, const Params& p) {
    const float shift = std::clamp(p.number("value", 20), -1.0f, 1.0f) * float(image.max_sample());
    return in_place(image, samples(image, Channels::Colour), [shift](ImagePlanes& image) {
        each_sample(image, Channels::Colour,
                    [&](uint32_t s, uint32_t max) { return clamp_sample(float(s) + shift, max); });
    });
}

Result<Prepared> invert(const ImagePlanes& image, const Params&) {
    return in_place(image, samples(image, Channels::Colour), [](ImagePlanes& image) {
        each_sample(image, Channels::Colour, [](uint32_t s, uint32_t max) { return s < max ? max - s : 0; });
    });
}

Result<Prepared> exposure(const ImagePlanes& image, const Params& p) {
    const float value = p.number("value", 1);
    return in_place(image, samples(image, Channels::Colour), [value](ImagePlanes& image) {
        each_sample(image, Channels::Colour,
                    [&](uint32_t s, uint32_t max) { return clamp_sample(float(s) * value, max); });
    });
}

Result<Prepared> threshold(const ImagePlanes& image, const Params& p) {
    const uint32_t t = clamp_sample(p.number("value", 128), image.max_sample());
    return in_place(image, samples(image, Channels::Colour), [t](ImagePlanes& image) {
        each_sample(image, Channels::Colour, [&](uint32_t s, uint32_t max) { return s > t ? max : 0u; });
    });
}

using Prepare = Result<Prepared> (*)(const ImagePlanes&, const Params&);

struct OperationRow {
    std::string_view name;
    Prepare prepare;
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
    TRY(check_shape(image, Samples::Held));
    Prepared prepared = TRY(row->prepare(image, Params{params}));
    TRY(admit(row->name, prepared, image));
    prepared.run(image);
    return ok();
}

Result<void> admit_image_edit(const host::PlanesShape& shape, std::string_view name, const json& params,
                              uint64_t max_steps) {
    const OperationRow* row = find_operation(name);
    const ImagePlanes image{shape.width, shape.height, shape.bit_depth, std::vector<Plane>(shape.channels)};
    // Every other refusal is the operation's, given once the image is decoded.
    if (!row || !check_shape(image, Samples::Absent).ok()) return ok();
    auto prepared = row->prepare(image, Params{params});
    if (!prepared.ok() || !fits_a_side(prepared->width, prepared->height) ||
        host::planes_bytes(prepared->width, prepared->height, image.channels()) > host::max_inflated_bytes)
        return ok();
    // The sides and scans are held to their limits, so these products stay far from wrapping.
    const uint64_t decode = samples(image, Channels::All) *
                            (decode_steps_per_sample + uint64_t(std::max(shape.scans, 1u) - 1) * scan_steps_per_sample);
    const uint64_t encode = prepared->width * prepared->height * image.channels() * encode_steps_per_sample;
    // Saturating: a wide median's own count may stand near the top of the range.
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    uint64_t steps = prepared->steps;
    steps = steps > limit - decode ? limit : steps + decode;
    steps = steps > limit - encode ? limit : steps + encode;
    if (steps <= max_steps) return ok();
    return too_much_work(row->name, *prepared, image, steps, max_steps);
}

Result<uint64_t> image_operation_steps(uint32_t width, uint32_t height, uint32_t channels, uint32_t bit_depth,
                                       std::string_view name, const json& params) {
    const OperationRow* row = find_operation(name);
    if (!row) return Error::msg("Unknown operation: {}. Available: {}", name, image_operation_list);
    // The operations read only the size, the depth and the number of planes before they run.
    const ImagePlanes shape{width, height, bit_depth, std::vector<Plane>(channels)};
    TRY(check_shape(shape, Samples::Absent));
    const Prepared prepared = TRY(row->prepare(shape, Params{params}));
    TRY(admit(row->name, prepared, shape));
    return prepared.steps;
}

}  // namespace quorvane::agent_tools
