#include "host/image_decode.h"

#include <jpeglib.h>
#include <jxl/encode.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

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

// A grey progressive JPEG with one DC scan, then one first-pass and one refinement scan per AC
// coefficient, as many as asked: scan counts well past what any encoder writes.
std::vector<uint8_t> jpeg_with_scans(int scans) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = 8;
    cinfo.image_height = 8;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    std::vector<jpeg_scan_info> script;
    script.push_back({1, {0}, 0, 0, 0, 0});
    for (int k = 1; k <= 63 && int(script.size()) < scans; ++k) script.push_back({1, {0}, k, k, 0, 1});
    for (int k = 1; k <= 63 && int(script.size()) < scans; ++k) script.push_back({1, {0}, k, k, 1, 0});
    cinfo.scan_info = script.data();
    cinfo.num_scans = int(script.size());
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) row[size_t(x)] = uint8_t(x * 30 + y);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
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

}  // namespace
}  // namespace quorvane::host
