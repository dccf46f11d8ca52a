#include "host/image_decode.h"

#include <jpeglib.h>
#include <jxl/encode.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/gif_maker.h"
#include "support/jpeg_maker.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

std::vector<uint8_t> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> fixture_bytes(std::string_view name) {
    auto bytes = read_bytes(test::fixture_source(std::string("textures/") + std::string(name)));
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

void put_u32be(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void put_chunk(std::vector<uint8_t>& out, const char* kind, const std::vector<uint8_t>& data) {
    put_u32be(out, uint32_t(data.size()));
    std::vector<uint8_t> body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_u32be(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// A PNG whose header promises width x height pixels while its image data holds only `rows`
// real rows of zeros: what a bomb or a cut file looks like to the decoder.
std::vector<uint8_t> png_with_header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, uint32_t rows) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put_u32be(ihdr, width);
    put_u32be(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    std::vector<uint8_t> raw(size_t(rows) * (width * 8 + 1), 0);
    uLongf packed_size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), uLong(raw.size()), 9);
    packed.resize(packed_size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

using Pixels = std::vector<uint8_t>;

void expect_image(const Result<DecodedImage>& image, uint32_t width, uint32_t height, const Pixels& pixels,
                  int tolerance = 0) {
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    ASSERT_EQ(image->pixels.size(), pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i)
        EXPECT_NEAR(int(image->pixels[i]), int(pixels[i]), tolerance) << "byte " << i;
}

Pixels repeat(const Pixels& pixel, size_t count) {
    Pixels out;
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

TEST(DecodeImageRgba, DecodesPngLayoutsToRgba8) {
    struct Case {
        const char* file;
        uint32_t width, height;
        Pixels pixels;
    };
    const Case cases[] = {
        {"rgba8.png", 2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 0}},
        {"rgb16.png", 2, 1, {0x12, 0xab, 0xff, 255, 0x00, 0x80, 0x7f, 255}},   // high byte kept
        {"gray_alpha.png", 2, 1, {0x40, 0x40, 0x40, 0xff, 0xc0, 0xc0, 0xc0, 0x20}},
        {"palette.png", 3, 1, {10, 20, 30, 255, 40, 50, 60, 0, 70, 80, 90, 255}},   // tRNS gives alpha
        {"gray2.png", 3, 1, {0, 0, 0, 255, 85, 85, 85, 255, 255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        expect_image(decode_image_rgba(fixture_bytes(c.file)), c.width, c.height, c.pixels);
    }
}

TEST(DecodeImageRgba, InterlacedPngMatchesItsPlainTwin) {
    auto plain = decode_image_rgba(fixture_bytes("gradient.png"));
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    expect_image(decode_image_rgba(fixture_bytes("interlaced.png")), 4, 4, plain->pixels);
    EXPECT_EQ(plain->pixels[(1 * 4 + 2) * 4 + 0], 120);   // x = 2 → red 120
    EXPECT_EQ(plain->pixels[(1 * 4 + 2) * 4 + 1], 60);    // y = 1 → green 60
}

TEST(DecodeImageRgba, DecodesBaselineProgressiveAndGreyJpeg) {
    struct Case {
        const char* file;
        uint32_t side;
        Pixels pixel;
    };
    const Case cases[] = {{"baseline.jpg", 16, {200, 100, 50, 255}},
                          {"progressive.jpg", 16, {200, 100, 50, 255}},
                          {"gray.jpg", 8, {128, 128, 128, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        expect_image(decode_image_rgba(fixture_bytes(c.file)), c.side, c.side, repeat(c.pixel, c.side * c.side), 3);
    }
}

TEST(DecodeImageRgba, AnimatedGifGivesItsLastFrameWithDisposals) {
    const Pixels red = {255, 0, 0, 255}, blue = {0, 0, 255, 255}, clear = {0, 0, 0, 0};
    // Frame 2 (green, top-left quarter) is disposed to background before frame 3 paints the
    // bottom-right quarter blue, one pixel of it transparent.
    Pixels disposed;
    const Pixels* rows[4][4] = {{&clear, &clear, &red, &red},
                                {&clear, &clear, &red, &red},
                                {&red, &red, &blue, &red},
                                {&red, &red, &blue, &blue}};
    for (auto& row : rows)
        for (auto* p : row) disposed.insert(disposed.end(), p->begin(), p->end());
    expect_image(decode_image_rgba(fixture_bytes("anim.gif")), 4, 4, disposed);

    // Frame 2 (all green) restores the canvas under it; frame 3 paints one blue pixel.
    Pixels restored = repeat(red, 16);
    std::copy(blue.begin(), blue.end(), restored.begin());
    expect_image(decode_image_rgba(fixture_bytes("anim_restore.gif")), 4, 4, restored);
}

// ---- JPEG XL, encoded here so the fixture's exact samples are known ----

enum class Container { No, Yes };

std::vector<uint8_t> encode_jxl(uint32_t width, uint32_t height, uint32_t channels, JxlDataType type,
                                const std::vector<uint8_t>& samples, Container container) {
    JxlEncoder* enc = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = width;
    info.ysize = height;
    info.bits_per_sample = type == JXL_TYPE_UINT8 ? 8 : 16;
    info.num_color_channels = channels >= 3 ? 3 : 1;
    info.num_extra_channels = (channels == 2 || channels == 4) ? 1 : 0;
    info.alpha_bits = info.num_extra_channels ? info.bits_per_sample : 0;
    info.uses_original_profile = JXL_TRUE;
    EXPECT_EQ(JxlEncoderUseContainer(enc, container == Container::Yes), JXL_ENC_SUCCESS);
    EXPECT_EQ(JxlEncoderSetBasicInfo(enc, &info), JXL_ENC_SUCCESS);
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, info.num_color_channels == 1);
    EXPECT_EQ(JxlEncoderSetColorEncoding(enc, &colour), JXL_ENC_SUCCESS);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    EXPECT_EQ(JxlEncoderSetFrameLossless(settings, JXL_TRUE), JXL_ENC_SUCCESS);
    JxlPixelFormat format = {channels, type, JXL_LITTLE_ENDIAN, 0};
    EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()), JXL_ENC_SUCCESS);
    JxlEncoderCloseInput(enc);
    std::vector<uint8_t> out(4096);
    uint8_t* next = out.data();
    size_t avail = out.size();
    JxlEncoderStatus status;
    while ((status = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
        size_t used = size_t(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        avail = out.size() - used;
    }
    EXPECT_EQ(status, JXL_ENC_SUCCESS);
    out.resize(size_t(next - out.data()));
    JxlEncoderDestroy(enc);
    return out;
}

TEST(DecodeImageRgba, DecodesJpegXlCodestreamAndContainer) {
    const Pixels rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 0};
    for (Container container : {Container::No, Container::Yes}) {
        SCOPED_TRACE(container == Container::Yes ? "container" : "codestream");
        auto file = encode_jxl(2, 2, 4, JXL_TYPE_UINT8, rgba, container);
        ASSERT_GE(file.size(), 8u);
        EXPECT_TRUE(looks_like_jpeg_xl(file));
        if (container == Container::No) {
            EXPECT_EQ(file[0], 0xff);
            EXPECT_EQ(file[1], 0x0a);
        } else {
            EXPECT_EQ(file[4], 'J');
        }
        expect_image(decode_image_rgba(file), 2, 2, rgba);
    }
}

TEST(DecodeImageRgba, JpegXlSampleLayoutsBecomeRgba8) {
    struct Case {
        const char* name;
        uint32_t channels;
        JxlDataType type;
        std::vector<uint8_t> samples;   // two pixels; 16-bit samples little-endian
        Pixels rgba;
    };
    const Case cases[] = {
        {"grey 8", 1, JXL_TYPE_UINT8, {0x40, 0xc0}, {0x40, 0x40, 0x40, 255, 0xc0, 0xc0, 0xc0, 255}},
        {"grey alpha 8", 2, JXL_TYPE_UINT8, {0x40, 0x10, 0xc0, 0xf0}, {0x40, 0x40, 0x40, 0x10, 0xc0, 0xc0, 0xc0, 0xf0}},
        {"rgb 8", 3, JXL_TYPE_UINT8, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
        // the high byte of each sample is kept, the low byte dropped
        {"grey 16", 1, JXL_TYPE_UINT16, {0x34, 0x12, 0x01, 0xab}, {0x12, 0x12, 0x12, 255, 0xab, 0xab, 0xab, 255}},
        {"grey alpha 16", 2, JXL_TYPE_UINT16, {0xff, 0x12, 0x00, 0x80, 0x01, 0xab, 0xff, 0x7f},
         {0x12, 0x12, 0x12, 0x80, 0xab, 0xab, 0xab, 0x7f}},
        {"rgb 16", 3, JXL_TYPE_UINT16, {0xff, 0x01, 0x00, 0x02, 0x80, 0x03, 0x00, 0xfe, 0xff, 0xfd, 0x10, 0xfc},
         {1, 2, 3, 255, 0xfe, 0xfd, 0xfc, 255}},
        {"rgba 16", 4, JXL_TYPE_UINT16,
         {0, 10, 0, 20, 0, 30, 0, 40, 0xff, 50, 0xff, 60, 0xff, 70, 0xff, 80},
         {10, 20, 30, 40, 50, 60, 70, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_image(decode_image_rgba(encode_jxl(2, 1, c.channels, c.type, c.samples, Container::No)), 2, 1, c.rgba);
    }
}

TEST(DecodeImageRgba, GifFrameOutsideTheCanvasIsHarmless) {
    // A "restore previous" frame placed wholly outside the logical screen.
    auto image = decode_image_rgba(fixture_bytes("gif_frame_outside_canvas.gif"));
    if (image.ok()) {
        EXPECT_EQ(image->pixels.size(), size_t(image->width) * image->height * 4);
    }
}

TEST(DecodeImageRgba, RefusesBytesThatAreNoImage) {
    const auto png = fixture_bytes("rgba8.png");
    const auto jpeg = fixture_bytes("baseline.jpg");
    const auto gif = fixture_bytes("anim.gif");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"jpeg xl signature alone", {0xff, 0x0a}},
        {"container signature alone", {0, 0, 0, 0x0c, 'J', 'X', 'L', ' '}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"cut png", std::vector<uint8_t>(png.begin(), png.begin() + 40)},
        {"cut jpeg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 30)},
        {"cut gif", std::vector<uint8_t>(gif.begin(), gif.begin() + 20)},
        // giflib reports an error code it has no text for
        {"gif with an undescribed error", fixture_bytes("gif_unknown_error_code.gif")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode_image_rgba(c.bytes).ok());
    }
}

// ---- limits ----

// Runs the decode in a child whose address space has room for the test but not for a
// full-size pixel buffer: an allocation before the size checks kills it.
void expect_refused_without_large_allocation(const std::vector<uint8_t>& bytes) {
    EXPECT_EXIT(
        {
            rlimit limit{};
            FILE* statm = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
            std::fclose(statm);
            limit.rlim_cur = limit.rlim_max = pages * 4096 + (256ul << 20);
            setrlimit(RLIMIT_AS, &limit);
            std::_Exit(decode_image_rgba(bytes).ok() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<uint8_t> with_u16(std::vector<uint8_t> bytes, size_t at, uint16_t value, bool big_endian) {
    bytes[at] = uint8_t(big_endian ? value >> 8 : value);
    bytes[at + 1] = uint8_t(big_endian ? value : value >> 8);
    return bytes;
}

size_t jpeg_frame_header(const std::vector<uint8_t>& jpeg) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) return i;
    ADD_FAILURE() << "no frame header";
    return 0;
}

TEST(DecodeImageRgba, RefusesImagesOverTheSideLimit) {
    auto jpeg = fixture_bytes("baseline.jpg");
    size_t sof = jpeg_frame_header(jpeg);
    auto gif = fixture_bytes("anim.gif");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const Case cases[] = {
        {"png a pixel too wide", png_with_header(max_image_side_px + 1, 1, 8, 6, 1), "limit"},
        {"png a pixel too high", png_with_header(1, max_image_side_px + 1, 8, 6, 1), "limit"},
        {"jpeg a pixel too high", with_u16(jpeg, sof + 5, max_image_side_px + 1, true), "limit"},
        {"jpeg 20000 wide", with_u16(jpeg, sof + 7, 20000, true), "limit"},
        {"gif 20000 wide", with_u16(gif, 6, 20000, false), "limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decode_image_rgba(c.bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error().to_string();
        expect_refused_without_large_allocation(c.bytes);
    }
    // Right at the limit the header is accepted; the missing rows then fail the decode.
    auto edge = decode_image_rgba(png_with_header(max_image_side_px, 1, 8, 6, 1));
    EXPECT_TRUE(edge.ok()) << edge.error().to_string();
}

TEST(DecodeImageRgba, RefusesDecompressionBombsBeforeAllocating) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const Case cases[] = {
        // 8192 x 8192 x 8 bytes inflates to 512 MiB, which no file this small holds
        {"rgba16 at the side limit", png_with_header(max_image_side_px, max_image_side_px, 16, 6, 1), "cannot fit"},
        // 8000 x 8000 RGBA8 is within the limits, but a few hundred bytes cannot hold it
        {"header without the data", png_with_header(8000, 8000, 8, 6, 1), "cannot fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decode_image_rgba(c.bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error().to_string();
        expect_refused_without_large_allocation(c.bytes);
    }
}

// A bare JPEG XL codestream of `size_bytes`: its size header declares side x side, default
// metadata, and zeros where the frames would be.
std::vector<uint8_t> jxl_declaring(uint32_t side, size_t size_bytes) {
    std::vector<uint8_t> bytes = {0xff, 0x0a};
    size_t bit = 16;
    auto put = [&](uint32_t value, int count) {
        for (int i = 0; i < count; ++i, ++bit) {
            if (bit / 8 >= bytes.size()) bytes.push_back(0);
            if ((value >> i) & 1) bytes[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    };
    // not a multiple of 8; height and width each as selector 2 (18 bits + 1); no ratio
    put(0, 1);
    put(2, 2);
    put(side - 1, 18);
    put(0, 3);
    put(2, 2);
    put(side - 1, 18);
    put(1, 1);  // all-default image metadata
    bytes.resize(size_bytes, 0);
    return bytes;
}

TEST(DecodeImageRgba, RefusesAHugeJpegXlWithTheLimitAndLittleMemory) {
    const std::vector<uint8_t> bytes = jxl_declaring(65535, 200);
    ASSERT_EQ(bytes.size(), 200u);
    ASSERT_TRUE(looks_like_jpeg_xl(bytes));
    auto result = decode_image_rgba(bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().to_string().find("limit"), std::string::npos) << result.error().to_string();
    // The child's peak resident set, decoder included, stays far below the declared image.
    EXPECT_EXIT(
        {
            const bool refused = !decode_image_rgba(bytes).ok();
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::_Exit(refused && usage.ru_maxrss < (256l << 10) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A grey 8 x 8 progressive JPEG of `scans` scans.
std::vector<uint8_t> jpeg_with_scans(int scans) {
    return test::grey_jpeg(8, 8, scans, [](uint32_t x, uint32_t y) { return uint8_t(x * 30 + y); });
}

// The tiny files that each declared a 16384 x 16384 image, for every format: the header alone
// gives them away, so the size read and the decode both refuse them with the side limit.
struct Bomb {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<Bomb> tiny_image_bombs() {
    constexpr uint16_t side = 16384;
    // 35 bytes: a 16384 x 16384 screen, a two-colour table, one 1 x 1 frame.
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', side & 0xff, side >> 8, side & 0xff, side >> 8,
                                0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44,
                                0x01, 0, 0x3b};
    EXPECT_EQ(gif.size(), 35u);
    auto jpeg = fixture_bytes("baseline.jpg");
    size_t sof = jpeg_frame_header(jpeg);
    jpeg = with_u16(with_u16(jpeg, sof + 5, side, true), sof + 7, side, true);
    jpeg.resize(std::min<size_t>(jpeg.size(), 289));  // cut inside the scan: the rest would be grey
    return {{"gif screen", gif},
            {"truncated jpeg", jpeg},
            {"png", png_with_header(side, side, 8, 6, 1)},
            {"jpeg xl", jxl_declaring(side, 10'000)}};
}

TEST(ReadImageSize, GivesTheDecodedSizeFromTheHeaders) {
    const char* files[] = {"rgba8.png", "gradient.png", "baseline.jpg", "progressive.jpg", "anim.gif", "gray.jpg"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        auto bytes = fixture_bytes(file);
        auto size = read_image_size(bytes);
        auto image = decode_image_rgba(bytes);
        ASSERT_TRUE(size.ok()) << size.error().to_string();
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        EXPECT_EQ(size->width, image->width);
        EXPECT_EQ(size->height, image->height);
        EXPECT_EQ(size->rgba_bytes(), image->pixels.size());
    }
    auto jxl = encode_jxl(3, 2, 4, JXL_TYPE_UINT8, Pixels(24, 9), Container::Yes);
    auto size = read_image_size(jxl);
    ASSERT_TRUE(size.ok()) << size.error().to_string();
    EXPECT_EQ(size->width, 3u);
    EXPECT_EQ(size->height, 2u);
}

// The shape of the planes from the headers is the decoded one: sides, channels (a palette RGB,
// grey below 8 bits 8-bit, a grey JPEG grey) and depth; and a bomb is refused as the decoder
// refuses it.
TEST(ReadPlanesShape, GivesTheDecodedPlanesShapeFromTheHeaders) {
    const char* files[] = {"rgba8.png", "gradient.png", "gray2.png", "gray_alpha.png", "palette.png",
                           "interlaced.png", "rgb16.png", "baseline.jpg", "progressive.jpg", "gray.jpg"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        auto bytes = fixture_bytes(file);
        auto shape = read_planes_shape(bytes);
        auto image = decode_image_planes(bytes);
        ASSERT_TRUE(shape.ok()) << shape.error().to_string();
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        EXPECT_EQ(shape->width, image->width);
        EXPECT_EQ(shape->height, image->height);
        EXPECT_EQ(shape->channels, image->channels());
        EXPECT_EQ(shape->bit_depth, image->bit_depth);
    }
    const auto bomb = png_with_header(16384, 16384, 8, 6, 1);
    auto shape = read_planes_shape(bomb);
    auto image = decode_image_planes(bomb);
    ASSERT_FALSE(shape.ok());
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(shape.error().to_string(), image.error().to_string());
    EXPECT_FALSE(read_planes_shape(fixture_bytes("anim.gif")).ok());
}

TEST(ReadImageSize, RefusesEveryTinyBombWithTheSideLimit) {
    for (const Bomb& bomb : tiny_image_bombs()) {
        SCOPED_TRACE(bomb.name);
        auto size = read_image_size(bomb.bytes);
        auto image = decode_image_rgba(bomb.bytes);
        ASSERT_FALSE(size.ok());
        ASSERT_FALSE(image.ok());
        for (const Error& error : {size.error(), image.error()})
            EXPECT_NE(error.to_string().find("x16384; the limit is 8192 pixels a side"), std::string::npos)
                << error.to_string();
        expect_refused_without_large_allocation(bomb.bytes);
    }
}

TEST(DecodeImageRgba, LimitsProgressiveJpegScans) {
    struct Case {
        int scans;
        bool ok;
    };
    const Case cases[] = {{64, true}, {int(max_progressive_scans), true}, {int(max_progressive_scans) + 1, false},
                          {127, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scans);
        auto result = decode_image_rgba(jpeg_with_scans(c.scans));
        EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error().to_string());
        if (!result.ok()) {
            EXPECT_NE(result.error().to_string().find("scans"), std::string::npos);
        }
    }
}


// Frames of 16 x 16 over a 16 x 16 canvas, colour 1 + frame % 3, with what makes each of them
// stand alone or not.
std::vector<test::GifFrame> frames_of(int count, int transparent, int disposal) {
    std::vector<test::GifFrame> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back({0, 0, 16, 16, disposal, transparent, [i](int, int) { return uint8_t(1 + i % 3); }});
    return frames;
}

TEST(ReadImageSize, WeighsOnlyTheGifFramesTheLastOneIsDrawnFrom) {
    constexpr uint64_t canvas = 16 * 16, frame = 16 * 16;
    std::vector<test::GifFrame> cleared = frames_of(10, 0, 1);
    cleared[5].disposal = 2;  // covers the canvas, then clears it: nothing before frame 6 shows
    std::vector<test::GifFrame> restored = frames_of(10, -1, 1);
    restored[9].left = 8;  // the last frame covers a quarter, over frame 8, which restores frame 7's
    restored[9].top = 8;
    restored[9].width = restored[9].height = 8;
    restored[8].disposal = 3;
    struct Case {
        const char* name;
        std::vector<test::GifFrame> frames;
        uint64_t work_px;
    };
    const Case cases[] = {
        {"opaque frames over the whole canvas", frames_of(10, -1, 1), canvas + frame},
        {"frames over the last", frames_of(10, 0, 1), canvas + 10 * frame},
        {"after a frame that clears the canvas", cleared, canvas + 4 * frame},
        {"a frame that restores what was under it", restored, canvas + 2 * frame + 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> gif = test::make_gif(16, 16, c.frames);
        auto size = read_image_size(gif);
        ASSERT_OK(size);
        EXPECT_EQ(size->work_px, c.work_px);
        // Skipping the frames that do not show changes nothing in what the decode gives.
        auto image = decode_image_rgba(gif);
        ASSERT_OK(image);
        const uint8_t colour = uint8_t(1 + 9 % 3);
        EXPECT_EQ(image->pixels[(15 * 16 + 15) * 4 + 2], colour == 3 ? 255 : 0);
    }
    // The opaque case shows only the last frame: blue (1 + 9 % 3 = 1 is red).
    auto last = decode_image_rgba(test::make_gif(16, 16, frames_of(10, -1, 1)));
    ASSERT_OK(last);
    expect_image(last, 16, 16, repeat({255, 0, 0, 255}, 256));
    // The restoring case: frame 7 (green), with frame 9 (red) in the bottom-right quarter.
    auto restoring = decode_image_rgba(test::make_gif(16, 16, restored));
    ASSERT_OK(restoring);
    EXPECT_EQ(Pixels(restoring->pixels.begin(), restoring->pixels.begin() + 4), (Pixels{0, 255, 0, 255}));
    EXPECT_EQ(Pixels(restoring->pixels.end() - 4, restoring->pixels.end()), (Pixels{255, 0, 0, 255}));
}

// A GIF whose records declare `frames` frames of 8192 x 8192 over the last, each with hardly any
// data: the weighing refuses it from the records alone.
std::vector<uint8_t> gif_declaring(int frames) {
    constexpr uint8_t lo = 8192 & 0xff, hi = 8192 >> 8;
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', lo, hi, lo, hi, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    for (int i = 0; i < frames; ++i) {
        const uint8_t control[] = {0x21, 0xf9, 4, 1 << 2 | 1, 0, 0, 0, 0};
        const uint8_t frame[] = {0x2c, 0, 0, 0, 0, lo, hi, lo, hi, 0, 2, 2, 0x44, 0x01, 0};
        gif.insert(gif.end(), std::begin(control), std::end(control));
        gif.insert(gif.end(), std::begin(frame), std::end(frame));
    }
    gif.push_back(0x3b);
    return gif;
}

TEST(DecodeImageRgba, RefusesAGifPastItsFramesOrWorkBeforeDrawingAny) {
    struct Case {
        const char* name;
        std::vector<uint8_t> gif;
        std::string error;
    };
    std::vector<test::GifFrame> dots(max_gif_frames + 1, test::GifFrame{0, 0, 1, 1, 1, -1, [](int, int) { return 1; }});
    const Case cases[] = {
        {"too many frames", test::make_gif(1, 1, dots), fmt::format("gif has more than {} frames", max_gif_frames)},
        {"too much work", gif_declaring(20), "passes over 1409286144 pixels; the limit is 1073741824"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = decode_image_rgba(c.gif);
        ASSERT_FALSE(image.ok());
        EXPECT_NE(image.error().to_string().find(c.error), std::string::npos) << image.error().to_string();
    }
    // Fifteen such frames are within the bound: the records alone are weighed, never decoded.
    auto size = read_image_size(gif_declaring(15));
    ASSERT_OK(size);
    EXPECT_EQ(size->work_px, uint64_t{8192} * 8192 * 16);
}

TEST(DecodeImageRgba, AStopSetFromAnotherThreadEndsTheDecode) {
    const std::atomic<bool> stop{true};
    for (const char* name : {"anim.gif", "progressive.jpg", "baseline.jpg"}) {
        SCOPED_TRACE(name);
        const auto bytes = fixture_bytes(name);
        ASSERT_OK(decode_image_rgba(bytes));
        auto stopped = decode_image_rgba(bytes, &stop);
        ASSERT_FALSE(stopped.ok());
        EXPECT_NE(stopped.error().to_string().find("decode stopped: the program is leaving"), std::string::npos)
            << stopped.error().to_string();
    }
}

TEST(ReadPlanesShape, CountsAJpegsScansFromItsMarkers) {
    auto baseline = read_planes_shape(fixture_bytes("baseline.jpg"));
    ASSERT_OK(baseline);
    EXPECT_EQ(baseline->scans, 1u);
    for (int scans : {2, 40, int(max_progressive_scans)}) {
        SCOPED_TRACE(scans);
        const auto jpeg = jpeg_with_scans(scans);
        auto shape = read_planes_shape(jpeg);
        ASSERT_OK(shape);
        EXPECT_EQ(shape->scans, uint32_t(scans));
        auto size = read_image_size(jpeg);
        ASSERT_OK(size);
        // Each scan after the first counts as half a pass over the image.
        EXPECT_EQ(size->work_px, uint64_t(64 + 64 * (scans - 1) / 2));
    }
    // One past the limit is refused from the markers, before any scan is decoded.
    auto refused = read_image_size(jpeg_with_scans(int(max_progressive_scans) + 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("jpeg has 101 scans; the limit is 100"), std::string::npos)
        << refused.error().to_string();
}

}  // namespace
}  // namespace quorvane::host
