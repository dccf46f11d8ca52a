#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/image_ops.h"
#include "agent_tools/tool_args.h"
#include "fuzz_check.h"
#include "support/whole_window_median.h"

using namespace quorvane;
using host::ImagePlanes;
using nlohmann::json;

namespace {

// The names in the order the first byte picks them; a byte past them picks a name no operation has.
std::vector<std::string> operation_names() {
    std::vector<std::string> names;
    std::string_view list = agent_tools::image_operation_list;
    while (!list.empty()) {
        const size_t comma = list.find(", ");
        names.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
    }
    names.emplace_back("box_blur");
    return names;
}

// Every sample of an image from a seed, so the input need not spell out the pixels.
ImagePlanes make_image(uint32_t w, uint32_t h, uint32_t channels, uint32_t depth, uint32_t seed) {
    ImagePlanes image{w, h, depth, std::vector<std::vector<uint16_t>>(channels, std::vector<uint16_t>(size_t(w) * h))};
    uint32_t state = seed * 2654435761u + 1;
    for (auto& plane : image.planes)
        for (uint16_t& s : plane) {
            state = state * 1664525u + 1013904223u;
            s = uint16_t(depth == 16 ? state >> 16 : state >> 24);
        }
    return image;
}

uint64_t integer(const json& params, std::string_view key, uint64_t fallback) {
    return params.is_object() ? agent_tools::count_arg(params, key).value_or(fallback) : fallback;
}

// Sizes the limits allow but that only make a run slow: a fuzzer's time is better spent on the
// sizes and offsets near the checks.
bool slow_but_allowed(std::string_view op, const json& params) {
    if (op != "resize" && op != "crop") return false;
    const uint64_t fallback = op == "resize" ? 256 : 100;
    const uint64_t w = integer(params, "width", fallback), h = integer(params, "height", fallback);
    return w <= host::max_planes_side_px && h <= host::max_planes_side_px && w * h > (1u << 16);
}

void check_image(const ImagePlanes& image, const ImagePlanes& before) {
    FUZZ_REQUIRE(image.width >= 1 && image.height >= 1, "a result has pixels");
    FUZZ_REQUIRE(image.width <= host::max_planes_side_px && image.height <= host::max_planes_side_px,
                 "a result within the side limit");
    FUZZ_REQUIRE(image.bit_depth == before.bit_depth && image.channels() == before.channels(),
                 "the depth and the channels are kept");
    for (const auto& plane : image.planes) {
        FUZZ_REQUIRE(plane.size() == size_t(image.width) * image.height, "every plane holds the image's samples");
        for (uint16_t s : plane) FUZZ_REQUIRE(s <= image.max_sample(), "samples within the depth");
    }
}

// A crop takes exactly the samples it names, and zeros below the input's last row.
void check_crop(const ImagePlanes& image, const ImagePlanes& before, const json& params) {
    const uint64_t x = integer(params, "x", 0), y = integer(params, "y", 0);
    FUZZ_REQUIRE(image.width == integer(params, "width", 100) && image.height == integer(params, "height", 100),
                 "a crop has the asked size");
    for (size_t c = 0; c < image.channels(); ++c)
        for (uint64_t r = 0; r < image.height; ++r)
            for (uint64_t col = 0; col < image.width; ++col) {
                const uint16_t got = image.planes[c][r * image.width + col];
                const bool inside = y < before.height && r < before.height - y;
                const uint16_t want = inside ? before.planes[c][(y + r) * before.width + x + col] : 0;
                FUZZ_REQUIRE(got == want, "a crop copies its own rectangle");
            }
}

// A median of a narrow window is each window's middle sample, gathered whole.
void check_median(const ImagePlanes& image, const ImagePlanes& before, uint64_t radius) {
    const size_t colour = before.has_alpha() ? before.channels() - 1 : before.channels();
    std::vector<uint16_t> want(before.planes.empty() ? 0 : before.planes[0].size());
    for (size_t c = 0; c < before.channels(); ++c) {
        const bool kept = c >= colour || radius == 0;
        if (!kept) test::whole_window_median(before.planes[c], want, before.width, before.height, uint32_t(radius));
        for (size_t at = 0; at < want.size(); ++at) {
            if (kept) {
                FUZZ_REQUIRE(image.planes[c][at] == before.planes[c][at], "alpha and radius 0 are kept");
                continue;
            }
            FUZZ_REQUIRE(image.planes[c][at] == want[at], "a median is the window's middle sample");
        }
    }
}

}  // namespace

// Input: one byte naming the operation, the image's width and height (0 to 64 each), its
// channels (1 to 4) and depth (8 or 16) in one byte, a byte seeding its samples, then the
// parameters as JSON text, as the model's tool call or a guest's transform gives them. An
// operation either refuses with its message and leaves the image as it was, or makes an image
// whose planes, sides and samples hold what the operation promises.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> names = operation_names();
    if (size < 5) return 0;
    const std::string op = data[0] < names.size() ? names[data[0]] : "Resize";
    const uint32_t w = uint32_t(data[1] % 65), h = uint32_t(data[2] % 65);
    const uint32_t channels = uint32_t(data[3] & 3) + 1, depth = data[3] & 4 ? 16 : 8;
    const std::string_view text(reinterpret_cast<const char*>(data + 5), size - 5);
    json params = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (params.is_discarded()) params = json::object();
    if (slow_but_allowed(op, params)) return 0;

    ImagePlanes image = make_image(w, h, channels, depth, data[4]);
    const ImagePlanes before = image;
    auto done = agent_tools::apply_image_operation(image, op, params);
    if (w == 0 || h == 0) FUZZ_REQUIRE(!done.ok(), "an image without pixels is refused");
    if (!done.ok()) {
        FUZZ_REQUIRE(!done.error().message().empty(), "a refusal says why");
        FUZZ_REQUIRE(image.planes == before.planes && image.width == w && image.height == h,
                     "a refusal leaves the image as it was");
        if (!agent_tools::is_image_operation(op))
            FUZZ_REQUIRE(done.error().message().starts_with("Unknown operation: "), "an unknown name is said so");
        if (op == "crop") {
            const unsigned __int128 right =
                static_cast<unsigned __int128>(integer(params, "x", 0)) + integer(params, "width", 100);
            FUZZ_REQUIRE(w == 0 || h == 0 || right > w || integer(params, "width", 100) == 0 ||
                             integer(params, "height", 100) == 0 ||
                             integer(params, "height", 100) > host::max_planes_side_px,
                         "a crop inside the image is not refused");
        }
        return 0;
    }
    FUZZ_REQUIRE(agent_tools::is_image_operation(op), "only a known name runs");
    check_image(image, before);
    if (op == "crop") check_crop(image, before, params);
    if (op == "resize")
        FUZZ_REQUIRE(image.width == integer(params, "width", 256) && image.height == integer(params, "height", 256),
                     "a resize has the asked size");
    if (op == "transpose") FUZZ_REQUIRE(image.width == h && image.height == w, "a transpose swaps the sides");
    if (op == "median" && integer(params, "radius", 3) <= 6) check_median(image, before, integer(params, "radius", 3));
    return 0;
}
