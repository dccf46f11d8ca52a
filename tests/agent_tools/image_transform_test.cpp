/*
 * Drives the `image_transform` tool through `execute_tool` and checks both its answer text and the
 * file it leaves in the mod's folder. Inputs are built from a formula over channel, x and y,
 * stored as PNG, sent through the tool and decoded again, so expected samples can be worked out
 * from the same formula. `transformed` does this through in.png and out.png; in.png therefore
 * keeps the latest input, and later `run` calls in a test rely on that. PNG bytes are put together
 * by hand where a test needs a false header or broken data. ImageMagick's `identify` and `convert`
 * must be installed.
 */
#include "agent_tools/image_transform.h"

#include <zlib.h>

#include <functional>
#include <string>

#include "agent/scripted_turn.h"
#include "agent_tools/image_ops.h"
#include "core/subprocess.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;
using host::ImagePlanes;

// An image whose sample of channel c at (x, y) is f(c, x, y).
ImagePlanes make_image(uint32_t w, uint32_t h, uint32_t channels, uint32_t depth,
                       const std::function<uint16_t(uint32_t, uint32_t, uint32_t)>& f) {
    // Planes are stored row by row, with the sample at (x, y) at index y * w + x. The size is
    // widened to size_t before the multiplication, so it does not wrap at 32 bits.
    ImagePlanes image{w, h, depth, std::vector<std::vector<uint16_t>>(channels, std::vector<uint16_t>(size_t(w) * h))};
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) image.planes[c][size_t(y) * w + x] = f(c, x, y);
    return image;
}

// A sample that tells every pixel apart.
uint16_t pattern(uint32_t c, uint32_t x, uint32_t y) { return uint16_t((x * 7 + y * 31 + c * 50) % 256); }

// What ImageMagick reads of a file: "FORMAT WxH".
std::string identify(const fs::path& file) {
    // Failures come back as text too, whether the run itself failed or the program exited with an
    // error, so a comparison with "PNG 10x30" fails and prints the reason.
    core::Command command;
    command.program = "identify";
    command.args = {"-format", "%m %wx%h", file.string()};
    auto out = core::Subprocess::run(command, {});
    if (!out.ok()) return out.error().to_string();
    return out->status.success() ? out->out : "identify failed: " + out->err;
}

// Each test gets a fresh fixture, and with it its own folder and agent state. Files are written
// straight into the target folder, while `run` names them by relative path, so the tests also
// cover how the tool resolves names against the active mod.
class ImageTransformTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "pong"};
        // `target()` reads `mods_dir` from the state, so the state has to be made first. The
        // folder must exist before a test lets an outside program write into it.
        fs::create_directories(target());
    }
    fs::path target() const { return fs::path(m_state->mods_dir) / "pong"; }
    std::string run(const json& args) {
        return execute_tool(*m_state, "image_transform", args, m_state->mods_dir, m_settings).text;
    }
    // The bytes are PNG whatever the name says. A failed ASSERT leaves only this function, not the
    // test that called it.
    void put(std::string_view name, const ImagePlanes& image) {
        auto bytes = encode_image_planes(image, ImageFormat::Png);
        ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
        fs::create_directories((target() / name).parent_path());
        test::write_text(target() / name, std::string(bytes->begin(), bytes->end()));
    }
    // A failed decode is recorded as a test failure and gives an image without planes.
    ImagePlanes read(std::string_view name) {
        const auto bytes = test::read_bytes(target() / name);
        auto image = host::decode_image_planes(bytes);
        EXPECT_TRUE(image.ok()) << image.error().to_string();
        return image.ok() ? std::move(image).value() : ImagePlanes{};
    }
    // Transforms in.png with `operation` and `params` into out.png and reads it back.
    ImagePlanes transformed(const ImagePlanes& input, std::string_view operation, const json& params) {
        // Overwrites in.png on each call. The check on the answer is an EXPECT because ASSERT
        // needs a function that returns void.
        put("in.png", input);
        const std::string answer =
            run({{"input_path", "in.png"}, {"output_path", "out.png"}, {"operation", operation}, {"params", params}});
        EXPECT_TRUE(answer.starts_with("OK: ")) << answer;
        return read("out.png");
    }

    // Members are destroyed in reverse order, so the state goes before the folder object whose
    // path it was made with.
    test::TempDir m_dir;
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
};

TEST_F(ImageTransformTest, TurnsAndFlipsMoveEveryPixel) {
    const ImagePlanes wide = make_image(30, 10, 3, 8, pattern);
    // Without an angle the image makes a quarter turn clockwise. The sides are asserted before the
    // loop because it indexes 10 by 30 samples and would run past a smaller plane.
    const ImagePlanes turned = transformed(wide, "rotate", json::object());
    ASSERT_EQ(turned.width, 10u);
    ASSERT_EQ(turned.height, 30u);
    EXPECT_EQ(identify(target() / "out.png"), "PNG 10x30");
    // Clockwise: the input's bottom-left corner is the output's top-left.
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t y = 0; y < 30; ++y)
            for (uint32_t x = 0; x < 10; ++x)
                ASSERT_EQ(turned.planes[c][y * 10 + x], pattern(c, y, 9 - x)) << c << " " << x << " " << y;
    // 270 is a quarter turn the other way: the first output sample is the input's top-right
    // corner, (29, 0).
    const ImagePlanes back = transformed(wide, "rotate", {{"angle", 270}});
    EXPECT_EQ(back.planes[0][0], pattern(0, 29, 0));

    // The angle is written as 180.0, so a float has to be accepted as well. Without parameters,
    // flip reverses both axes, which equals a half turn: its first sample is the input's
    // bottom-right corner, (29, 9).
    const ImagePlanes half = transformed(wide, "rotate", {{"angle", 180.0}});
    EXPECT_EQ(half.width, 30u);
    const ImagePlanes flipped = transformed(wide, "flip", json::object());
    EXPECT_EQ(flipped.planes, half.planes);
    EXPECT_EQ(flipped.planes[1][0], pattern(1, 29, 9));

    // Transpose swaps the axes without reversing either, so output (7, 4) holds input (4, 7).
    const ImagePlanes swapped = transformed(wide, "transpose", json::object());
    EXPECT_EQ(swapped.width, 10u);
    EXPECT_EQ(swapped.planes[2][4 * 10 + 7], pattern(2, 4, 7));
    const ImagePlanes upside = transformed(wide, "vflip", json::object());
    EXPECT_EQ(upside.planes[0][0], pattern(0, 0, 9));

    // in.png still holds the image of the last `transformed` call, so it is the angle that is
    // refused and not a missing file.
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "rotate"}, {"params", {{"angle", 45}}}}),
              "Error: rotate: angle must be 90, 180 or 270");
}

TEST_F(ImageTransformTest, MirrorReflectsOneHalfAndReadsItsDirectionExactly) {
    // Each sample spells its place as row times ten plus column: 32 is row 3, column 2.
    const ImagePlanes odd = make_image(4, 5, 1, 8, [](uint32_t, uint32_t x, uint32_t y) { return uint16_t(y * 10 + x); });
    // The top half is kept and reflected downwards. Of the five rows, row 3 takes row 1, giving 11
    // in column 1, and row 4 takes row 0, giving 1.
    const ImagePlanes vertical = transformed(odd, "mirror", {{"direction", "v"}});
    for (uint32_t y = 0; y < 5; ++y) {
        const uint32_t source = y <= 2 ? y : 4 - y;  // the middle row stays
        EXPECT_EQ(vertical.planes[0][y * 4 + 1], source * 10 + 1) << y;
    }
    EXPECT_EQ(transformed(odd, "mirror", {{"direction", "vertical"}}).planes, vertical.planes);
    // The direction is matched with its case: "V" and "Vertical" are not read as "vertical" and
    // end in the horizontal mirror, which reflects the right half onto the left.
    for (std::string_view direction : {"V", "Vertical", "horizontal"}) {
        SCOPED_TRACE(direction);
        const ImagePlanes horizontal = transformed(odd, "mirror", {{"direction", direction}});
        EXPECT_EQ(horizontal.planes[0][3 * 4 + 0], 33);  // column 0 takes column 3
        EXPECT_EQ(horizontal.planes[0][3 * 4 + 1], 32);
        EXPECT_EQ(horizontal.planes[0][3 * 4 + 3], 33);
    }
}

TEST_F(ImageTransformTest, ResizeAndCropMakeTheAskedSize) {
    const ImagePlanes input = make_image(40, 20, 4, 8, pattern);
    put("in.png", input);
    // Without a size, resize makes 256x256, and without output_path the result replaces the input.
    // That is why in.png is written again before the next resize.
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "resize"}}), "OK: 256x256 \u2192 in.png");
    EXPECT_EQ(identify(target() / "in.png"), "PNG 256x256");
    put("in.png", input);
    // A whole float and a numeric string both have to be read as the integer 64.
    for (const json& width : {json(64.0), json("64")}) {
        SCOPED_TRACE(width.dump());
        EXPECT_EQ(run({{"input_path", "in.png"}, {"output_path", "r.png"}, {"operation", "resize"},
                       {"params", {{"width", width}, {"height", 8}}}}),
                  "OK: 256x8 \u2192 r.png");
    }
    // A flat image has to stay flat however the resize weighs its neighbours, and 16-bit samples
    // have to stay 16-bit. Index 7 is the middle one of the 3 x 5 output samples.
    const ImagePlanes flat = make_image(8, 8, 1, 16, [](uint32_t, uint32_t, uint32_t) { return uint16_t(40000); });
    const ImagePlanes small = transformed(flat, "resize", {{"width", 3}, {"height", 5}});
    EXPECT_EQ(small.bit_depth, 16u);
    EXPECT_EQ(small.planes[0][7], 40000);

    // The crop may run past the bottom edge, though not past the right one. Input rows 15 to 19
    // fill output rows 0 to 4; rows 20 to 24 do not exist, so output rows 5 to 9 are zero in all
    // four channels, alpha included.
    const ImagePlanes cropped = transformed(input, "crop", {{"x", 5}, {"y", 15}, {"width", 10}, {"height", 10}});
    ASSERT_EQ(cropped.width, 10u);
    ASSERT_EQ(cropped.height, 10u);
    EXPECT_EQ(cropped.planes[2][0], pattern(2, 5, 15));
    EXPECT_EQ(cropped.planes[3][4 * 10 + 9], pattern(3, 14, 19));
    for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t i = 5 * 10; i < 100; ++i) ASSERT_EQ(cropped.planes[c][i], 0) << "below the input's bottom";

    // The crop above stored the 40x20 image in in.png again. 30 + 11 = 41 is one column too many.
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "crop"}, {"params", {{"x", 30}, {"width", 11}}}}),
              "Error: crop: x + width (41) exceeds the image width (40)");
    // The largest integer the model can write is read whole, and refused without wrapping.
    EXPECT_EQ(run(json::parse(R"({"input_path": "in.png", "operation": "crop",
                                  "params": {"x": 18446744073709551615, "width": 100}})")),
              "Error: crop: x + width (18446744073709551715) exceeds the image width (40)");
    // The numbers must appear in the message as written. In 64 bits the sum in the crop above
    // would wrap to 99, and here a height of 2^32 cut to 32 bits would become 0.
    EXPECT_EQ(run(json::parse(R"({"input_path": "in.png", "operation": "resize",
                                  "params": {"width": 18446744073709551615, "height": 4294967296}})")),
              "Error: resize: 18446744073709551615x4294967296 is over 16384 pixels a side");
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "resize"}, {"params", {{"width", 16385}, {"height", 10}}}}),
              "Error: resize: 16385x10 is over 16384 pixels a side");
    // A width of 0 is taken as given and not replaced by the default, while the height, left out,
    // becomes 256.
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "resize"}, {"params", {{"width", 0}}}}),
              "Error: resize: 0x256 has no pixels");
    // 16384 is still an allowed side, so the byte limit answers instead. Four channels of 2^28
    // pixels make 2^30 samples, and `ImagePlanes` holds each in a two-byte uint16_t.
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "resize"}, {"params", {{"width", 16384}, {"height", 16384}}}}),
              "Error: resize: 16384x16384 needs more than 1073741824 bytes");
}

TEST_F(ImageTransformTest, SampleArithmeticFollowsTheFormulas) {
    // The colours are 100 in the left pixel and 200 in the right one, with alpha at 77. An
    // operation that reached alpha by mistake would show: invert would turn 77 into 178.
    const ImagePlanes rgba = make_image(2, 1, 4, 8, [](uint32_t c, uint32_t x, uint32_t) {
        return uint16_t(c == 3 ? 77 : x == 0 ? 100 : 200);
    });
    struct Case {
        std::string operation;
        json params;
        uint16_t first, second;  // red of both pixels after the operation; alpha stays 77
    };
    // Brighten adds a share of the full range: 0.1 of 255 is 25.5, and 100 becomes 125 with the
    // fraction dropped. A value of -5 would go far below zero and stops at 0. Exposure multiplies
    // instead: 200 * 0.5 = 100.
    const Case cases[] = {
        {"brighten", json::object(), 255, 255},
        {"brighten", {{"value", 0.1}}, 125, 225},
        {"brighten", {{"value", -5}}, 0, 0},
        {"exposure", {{"value", 0.5}}, 50, 100},
        {"invert", json::object(), 155, 55},
        {"threshold", json::object(), 0, 255},
        {"threshold", {{"value", 150.5}}, 0, 255},
        {"contrast", {{"value", 0}}, 100, 200},
        {"stretch_contrast", {{"lower", 100}, {"upper", 100}}, 255, 255},
        {"stretch_contrast", {{"lower", 100.7}, {"upper", 199.9}}, 0, 255},
        {"stretch_contrast", {{"lower", 50}, {"upper", 250}}, 63, 190},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.params.dump());
        // PNG is lossless, so the stored and reread samples can be compared exactly.
        const ImagePlanes out = transformed(rgba, c.operation, c.params);
        EXPECT_EQ(out.planes[0][0], c.first);
        EXPECT_EQ(out.planes[0][1], c.second);
        EXPECT_EQ(out.planes[3][0], 77);
    }
    const ImagePlanes gamma = transformed(rgba, "gamma", json::object());
    EXPECT_EQ(gamma.planes[3][0], 18);  // gamma reaches alpha: 255 * (77/255)^2.2 = 18.3
    // 255 * (100/255)^2.2 is 32.5, and the fraction is dropped; rounding would give 33.
    EXPECT_EQ(gamma.planes[0][0], 32);
    // The colour channels remain after the conversion. Since they were already equal, green and
    // blue keep their 200 and 100.
    const ImagePlanes grey = transformed(rgba, "grayscale", json::object());
    EXPECT_EQ(grey.planes[1][1], 200);
    EXPECT_EQ(grey.planes[2][0], 100);

    put("in.png", rgba);
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "stretch_contrast"}, {"params", {{"lower", 200}, {"upper", 100}}}}),
              "Error: upper must be strictly greater than lower");
    // `pattern` stays below 256, so it is the declared depth that contrast refuses, not the size
    // of the samples.
    put("deep.png", make_image(2, 2, 3, 16, pattern));
    EXPECT_EQ(run({{"input_path", "deep.png"}, {"operation", "contrast"}}),
              "Error: contrast needs an 8-bit image; this one has 16-bit samples");
    // Both the bounds and the result use the image's own depth: 300 lies past the upper bound of
    // 299 and becomes 65535, not 255.
    const ImagePlanes stretched =
        transformed(make_image(1, 1, 1, 16, [](uint32_t, uint32_t, uint32_t) { return uint16_t(300); }),
                    "stretch_contrast", {{"lower", 100}, {"upper", 299}});
    EXPECT_EQ(stretched.planes[0][0], 65535);
}

TEST_F(ImageTransformTest, NeighbourhoodsRepeatTheirEdges) {
    // Beyond an edge the nearest sample is repeated. For x = 2 the window is 0, 255, 255, whose
    // mean is 170; leaving out the missing neighbour would give about 128.
    const ImagePlanes row = make_image(3, 1, 1, 8, [](uint32_t, uint32_t x, uint32_t) { return uint16_t(x == 2 ? 255 : 0); });
    const ImagePlanes blurred = transformed(row, "blur", {{"radius", 1}});
    EXPECT_EQ(blurred.planes[0], (std::vector<uint16_t>{0, 85, 170}));
    // At radius 0 the window is the pixel alone, so the image has to come back unchanged.
    EXPECT_EQ(transformed(row, "box_blur", {{"radius", 0}}).planes, row.planes);
    // Two samples: the mean of both, rounded half up.
    const ImagePlanes pair = make_image(2, 1, 1, 8, [](uint32_t, uint32_t x, uint32_t) { return uint16_t(x); });
    EXPECT_EQ(transformed(pair, "blur", json::object()).planes[0], (std::vector<uint16_t>{1, 1}));

    // One bright sample in a flat plane, beside a second channel of constant 9 that would change
    // if channels were mixed.
    const ImagePlanes dot = make_image(5, 5, 2, 8, [](uint32_t c, uint32_t x, uint32_t y) {
        return uint16_t(c == 1 ? 9 : (x == 2 && y == 2) ? 255 : 10);
    });
    // A 3x3 window has nine samples and at most one of them is 255, so the dot cannot become the
    // median.
    const ImagePlanes median = transformed(dot, "median", {{"radius", 1}});
    EXPECT_EQ(median.planes[0], std::vector<uint16_t>(25, 10));
    EXPECT_EQ(median.planes[1], std::vector<uint16_t>(25, 9));
    // Around the corner the samples are equal and the gradient is 0. At (1, 2) the dot is the
    // right-hand neighbour: 2 * (255 - 10) = 490, which is capped at 255.
    const ImagePlanes edges = transformed(dot, "sobel", json::object());
    EXPECT_EQ(edges.planes[0][0], 0);
    EXPECT_EQ(edges.planes[0][2 * 5 + 1], 255);
    // A window far wider than the image still counts its edges over and over.
    EXPECT_EQ(transformed(dot, "median", {{"radius", 17}}).planes[0], std::vector<uint16_t>(25, 10));
}

// The work an operation would take is weighed before it starts: a median too wide for its image
// is refused at once, and nothing is written.
TEST_F(ImageTransformTest, AMedianTooWideForItsImageIsRefusedAndWritesNothing) {
    put("big.png", make_image(2048, 2048, 1, 8, pattern));
    const std::string answer = run(
        {{"input_path", "big.png"}, {"output_path", "out.png"}, {"operation", "median"}, {"params", {{"radius", 2048}}}});
    // Start and end are checked apart, which leaves the estimated number of steps free to change.
    EXPECT_TRUE(answer.starts_with("Error: median: radius 2048 on 2048x2048 is too much work (")) << answer;
    EXPECT_TRUE(answer.ends_with(fmt::format(" steps; the limit is {})", max_image_operation_steps))) << answer;
    EXPECT_FALSE(fs::exists(target() / "out.png"));
}

// A PNG of `width` x `height` 8-bit samples of `colour` type (0 grey, 4 grey and alpha) whose
// one IDAT chunk holds `data` as it is.
std::string png_file(uint32_t width, uint32_t height, uint8_t colour, const std::string& data) {
    // PNG stores integers with the most significant byte first; each cast to char keeps the low
    // eight bits of the shifted value.
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](std::string_view type, const std::string& body) {
        const std::string typed = std::string(type) + body;
        // The checksum covers the chunk's type and body, while the length written before them
        // counts the body alone.
        const uint32_t crc = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size())));
        return be32(uint32_t(body.size())) + typed + be32(crc);
    };
    // The braces make a string of these five characters, zeros included. With the two four-byte
    // sides they form the 13 bytes of an IHDR body.
    const std::string header = be32(width) + be32(height) + std::string{8, char(colour), 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) + chunk("IEND", "");
}

// The work is weighed from the file's headers, its decoding and encoding counted, before anything
// is decoded: a 16384² image with a median too wide for it is refused at once, whether its data
// would decode or not (had it been decoded first, the broken one would answer "Decode error");
// and a median of radius 1, which fits the largest planes on its own, does not fit with the
// decoding and encoding of two planes of 16384².
TEST_F(ImageTransformTest, AnEditPastTheWorkBoundIsRefusedBeforeItsImageIsDecoded) {
    constexpr uint32_t side = 16384;
    // Each row of PNG data begins with a filter byte, so one 8-bit channel takes side + 1 bytes a
    // row, 268,451,840 in all. A zero there means that the row is not filtered.
    std::string zeros((size_t(side) + 1) * side, '\0');
    // `compressBound` allows for the worst case. `compress2` then sets `packed_size` to the length
    // it used, and the string is cut to it so that no leftover bytes enter the IDAT chunk.
    uLongf packed_size = compressBound(uLong(zeros.size()));
    std::string packed(packed_size, '\0');
    ASSERT_EQ(::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                          reinterpret_cast<const Bytef*>(zeros.data()), uLong(zeros.size()), 9),
              Z_OK);
    packed.resize(packed_size);
    // The swap gives the buffer to a temporary that dies at the end of the statement, so 268
    // million bytes are freed before the tool runs. `clear` need not release them.
    std::string().swap(zeros);
    test::write_text(target() / "black.png", png_file(side, side, 0, packed));
    // Enough bytes that the header's size could inflate from them, none of them deflate data.
    test::write_text(target() / "broken.png", png_file(side, side, 0, std::string(300'000, '\xAB')));
    // Two channels inflate to about 537 million bytes. Deflate expands by at most about 1032 to 1,
    // so 300,000 bytes would be too few here and 600,000 are enough.
    test::write_text(target() / "broken_alpha.png", png_file(side, side, 4, std::string(600'000, '\xAB')));
    // Without this check, the refusal of broken_alpha.png could not be told from one caused by the
    // median alone.
    ASSERT_TRUE(image_operation_steps(side, side, 2, 8, "median", {{"radius", 1}}).ok());
    struct Case {
        std::string input;
        uint32_t radius;
    };
    const Case cases[] = {{"black.png", 16}, {"broken.png", 16}, {"broken_alpha.png", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string answer = run({{"input_path", c.input},
                                        {"output_path", "out.png"},
                                        {"operation", "median"},
                                        {"params", {{"radius", c.radius}}}});
        EXPECT_TRUE(answer.starts_with(fmt::format("Error: median: radius {} on 16384x16384 is too much work (", c.radius)))
            << answer;
        EXPECT_TRUE(answer.ends_with(fmt::format(" steps; the limit is {})", max_image_operation_steps))) << answer;
        EXPECT_FALSE(fs::exists(target() / "out.png"));
    }
    // An edit that fits is decoded: the broken data says so.
    const std::string small = run({{"input_path", "broken.png"}, {"operation", "invert"}});
    EXPECT_TRUE(small.starts_with("Error: Decode error: png: ")) << small;
}

TEST_F(ImageTransformTest, TheOutputsExtensionPicksItsFormat) {
    put("hero.png", make_image(40, 20, 4, 16, pattern));
    struct Case {
        std::string output;
        std::string identified;
    };
    // The extension is matched without regard to case. A name without one, or with .gif, gets PNG
    // data and keeps its name. The dot in "dir.v2/small" belongs to the folder. Neither out nor
    // dir.v2 exists beforehand, so the tool has to create them.
    const Case cases[] = {
        {"out/small.jpg", "JPEG 40x20"}, {"small.JPEG", "JPEG 40x20"}, {"small", "PNG 40x20"},
        {"small.gif", "PNG 40x20"},      {"dir.v2/small", "PNG 40x20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(run({{"input_path", "hero.png"}, {"output_path", c.output}, {"operation", "invert"}}),
                  "OK: 40x20 \u2192 " + c.output);
        EXPECT_EQ(identify(target() / c.output), c.identified);
    }
    // The input has four 16-bit channels. JPEG output loses alpha and depth, while PNG output
    // keeps both.
    const ImagePlanes jpeg = read("small.JPEG");
    EXPECT_EQ(jpeg.channels(), 3u);
    EXPECT_EQ(jpeg.bit_depth, 8u);
    const ImagePlanes png = read("small");
    EXPECT_EQ(png.channels(), 4u);
    EXPECT_EQ(png.bit_depth, 16u);
    // The inversion works at full depth: `pattern(0, 3, 0)` is 21, so the sample becomes 65514.
    EXPECT_EQ(png.planes[0][3], 65535 - pattern(0, 3, 0));

    // Unlike .gif, .ppm does not fall back to PNG: it is an error, and no file may be left behind.
    EXPECT_EQ(run({{"input_path", "hero.png"}, {"output_path", "small.ppm"}, {"operation", "invert"}}),
              "Error: Encode error: no PPM encoder");
    EXPECT_FALSE(fs::exists(target() / "small.ppm"));
    EXPECT_EQ(run({{"input_path", "hero.png"}, {"output_path", "../x.png"}, {"operation", "invert"}}),
              "Error: '..' not allowed in paths: ../x.png");
}

TEST_F(ImageTransformTest, RefusesInputsInTheirOrder) {
    core::Command convert;
    convert.program = "convert";
    for (std::string_view name : {"red.gif", "red.bmp"}) {
        convert.args = {"-size", "4x4", "xc:red", (target() / name).string()};
        auto made = core::Subprocess::run(convert, {});
        // `ok()` tells that the program was run, the status that it succeeded; both are needed
        // before the file can be relied on.
        ASSERT_TRUE(made.ok() && made->status.success()) << name;
    }
    test::write_text(target() / "red.jxl", std::string("\xff\x0a", 2) + std::string(64, '\x11'));
    for (std::string_view name : {"red.gif", "red.bmp", "red.jxl"}) {
        SCOPED_TRACE(name);
        // "Bogus" gets the same decode error as a known operation, which fixes the order: the
        // image's format is judged before the operation's name.
        for (std::string_view operation : {"invert", "Bogus"}) {
            const std::string answer = run({{"input_path", name}, {"operation", operation}});
            EXPECT_TRUE(answer.starts_with("Error: Decode error: ")) << answer;
        }
    }
    // A folder does not count as a file even under an image's name, and a missing input_path is
    // treated as an empty one.
    fs::create_directories(target() / "folder.png");
    EXPECT_EQ(run({{"input_path", "folder.png"}, {"operation", "invert"}}), "Error: File not found: folder.png");
    EXPECT_EQ(run({{"input_path", "none.png"}, {"operation", "invert"}}), "Error: File not found: none.png");
    EXPECT_EQ(run({{"operation", "invert"}}), "Error: File not found: ");
    // With a readable image it is the operation's name that fails. Names are matched with their
    // case, and a missing operation is reported as an empty name.
    put("in.png", make_image(2, 2, 1, 8, pattern));
    const std::string unknown = "Error: Unknown operation: Resize. Available: resize, crop, flip, vflip, mirror, rotate, "
                                "blur, brighten, contrast, grayscale, invert, exposure, gamma, threshold, sobel, median, "
                                "stretch_contrast, transpose";
    EXPECT_EQ(run({{"input_path", "in.png"}, {"operation", "Resize"}}), unknown);
    EXPECT_TRUE(run({{"input_path", "in.png"}}).starts_with("Error: Unknown operation: . Available: "));
}

// A PNG whose header claims `width` x `height`, its checksums right, with no image data.
std::string png_claiming(uint32_t width, uint32_t height) {
    auto crc32 = [](std::string_view bytes) {
        uint32_t crc = 0xffffffff;
        for (unsigned char b : bytes) {
            crc ^= b;
            // Handles one bit per round. `0u - (crc & 1)` is all ones when the low bit is set and
            // zero otherwise, so the polynomial is applied only for a set bit, without a branch.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
        }
        return ~crc;
    };
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // The length of 5 has to be given because the literal holds zero bytes, and a plain conversion
    // to a string would stop at the first.
    const std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(0) + "IDAT" +
           be32(crc32("IDAT")) + be32(0) + "IEND" + be32(crc32("IEND"));
}

TEST_F(ImageTransformTest, AnOversizedHeaderIsRefusedBeforeDecoding) {
    // At 20000x10 the image has few pixels, so it is the length of one side that is refused and
    // not the area.
    test::write_text(target() / "huge.png", png_claiming(20000, 10));
    EXPECT_EQ(run({{"input_path", "huge.png"}, {"operation", "invert"}}),
              "Error: Decode error: png: png image is 20000x10; the limit is 16384 pixels a side");
    test::write_text(target() / "wide.png", png_claiming(12000, 10));
    // This header passes the side limit, and decoding then fails for want of image data. The
    // search below tells that error from the one above.
    const std::string wide = run({{"input_path", "wide.png"}, {"operation", "invert"}});
    EXPECT_TRUE(wide.starts_with("Error: Decode error: png: ")) << wide;
    EXPECT_EQ(wide.find("pixels a side"), std::string::npos) << "12000 is within the editing limit";
}

}  // namespace
}  // namespace quorvane::agent_tools
