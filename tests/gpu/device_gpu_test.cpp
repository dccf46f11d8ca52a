/*
 * Checks a GPU state that has no window, on a software Vulkan adapter, from its creation to the
 * PNG of a frame. A frame goes one way: a resize sets the size, clear_target draws and marks the
 * frame as pending, and read_back_frame_png uses it up and returns a PNG that is decoded or split
 * into chunks. The HeadlessGpu tests share one static state, so those that read frames first set a
 * size of their own; tests that need other settings or destroy the device make their own state.
 * The last tests check how the quad pipelines start compiling and how many bytes Dawn writes into
 * two structs.
 */
#include <zlib.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/headless.h"
#include "gpu/png_rgba.h"
#include "gpu/readback.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

using namespace test_draw;

using test_png::decode_png;
using Decoded = test_png::Image;

// PNG stores its numbers high byte first: 0, 0, 0, 37 gives 37. The casts come before the shifts
// because a byte would otherwise be promoted to int, where a shift by 24 can reach the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Names keep file order and repeats, so the first and last chunk can be checked. The data of all
// IDAT chunks is joined, because PNG may split one zlib stream over several of them.
struct Chunks {
    std::vector<std::string> names;
    std::vector<uint8_t> ihdr;
    std::vector<uint8_t> idat;
};

Chunks parse_chunks(const std::vector<uint8_t>& png) {
    Chunks c;
    // Skips the 8-byte signature, which the caller compares itself.
    size_t at = 8;
    // A chunk takes 12 bytes besides its data: length, name and checksum, 4 each. IEND has no
    // data, so exactly 12 bytes remain for it and the comparison must allow equality.
    while (at + 12 <= png.size()) {
        const uint32_t len = be32(&png[at]);
        std::string name(reinterpret_cast<const char*>(&png[at + 4]), 4);
        c.names.push_back(name);
        const uint8_t* data = &png[at + 8];
        if (name == "IHDR") c.ihdr.assign(data, data + len);
        if (name == "IDAT") c.idat.insert(c.idat.end(), data, data + len);
        // IHDR, for example, has 13 bytes of data, so the next chunk starts at 8 + 12 + 13 = 33.
        // The checksum is stepped over, not verified.
        at += 12 + len;
    }
    return c;
}

// Draws a whole frame with an empty pass, whose clear alone fills the target. The target is
// fetched first because that call brings it to the current surface size; the final mark is what
// lets read_back_frame_png find a frame.
void clear_target(GpuState& state, WGPUColor color) {
    WGPUTextureView view = ensure_headless_target(state);
    Draw d;
    d.clear = color;
    submit_pass(state, view, d, [](WGPURenderPassEncoder) {});
    mark_headless_frame_rendered(state);
}

// One device serves the whole suite. Sizes and pending frames carry over from test to test, so a
// test must not count on the state it starts with.
class HeadlessGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensure_runtime_dir();
        // Must exist before the GPU is made, since the adapter and format lines are logged during
        // creation and one test looks for them later in s_lines.
        test::LogCapture capture;
        HeadlessSettings settings;
        // This policy gives a plain Rgba8Unorm target, so clear colours come back as value x 255
        // with no sRGB curve applied.
        settings.policy = SurfaceColorPolicy::LegacyEncoded;
        auto made = create_headless_gpu(s_state, settings);
        s_lines = capture.messages();
        if (!made.ok()) s_error = made.error().to_string();
    }
    static void TearDownTestSuite() { s_state.reset(); }
    // A failed assertion here keeps the test body from running, so no test dereferences a missing
    // state, and each failure shows the creation error.
    void SetUp() override { ASSERT_TRUE(s_state) << s_error; }

    static inline std::unique_ptr<GpuState> s_state;
    static inline std::string s_error;
    static inline std::vector<std::string> s_lines;  // the messages logged while the GPU was made
};

TEST_F(HeadlessGpu, LogsTheVulkanCpuAdapterAndTheFormat) {
    bool adapter = false, format = false;
    for (const auto& line : s_lines) {
        if (line.starts_with("[gpu] headless adapter: name='") && line.find("backend=Vulkan type=Cpu") != std::string::npos)
            adapter = true;
        if (line == "[gpu] surface color policy=LegacyEncoded, format=Rgba8Unorm") format = true;
    }
    EXPECT_TRUE(adapter);
    EXPECT_TRUE(format);
    EXPECT_EQ(s_state->adapter_backend, WGPUBackendType_Vulkan);
    // A headless state has neither the window's instance nor a surface; events are processed
    // through wait_instance instead.
    EXPECT_FALSE(s_state->instance);
    EXPECT_FALSE(s_state->surface);
    EXPECT_EQ(s_state->quad.uniform_stride, uniform_stride_for(s_state->min_uniform_offset_alignment));
}

TEST_F(HeadlessGpu, ReadsBackTheClearColourAtPaddedAndUnpaddedWidths) {
    // WebGPU wants the rows of a texture-to-buffer copy aligned to 256 bytes. Width 1 has 4 bytes
    // padded to 256, width 1000 has 4000 padded to 4096, and 1280 has 5120 = 20 x 256 and needs no
    // padding.
    for (uint32_t width : {1u, 1000u, 1280u}) {
        SCOPED_TRACE(width);
        resize_headless_target(*s_state, width, 800);
        EXPECT_FALSE(read_back_frame_png(*s_state)) << "a resize leaves no frame to read";
        clear_target(*s_state, {0.2, 0.4, 0.6, 0.25});
        auto png = read_back_frame_png(*s_state);
        ASSERT_TRUE(png);
        const Decoded image = decode_png(*png);
        ASSERT_EQ(image.width, width);
        ASSERT_EQ(image.height, 800u);
        size_t wrong = 0;
        // Expected bytes are 0.2 x 255 = 51, 0.4 x 255 = 102, 0.6 x 255 = 153 and 0.25 x 255 =
        // 63.75, rounded to 64. Counting the wrong pixels gives one failure instead of up to a
        // million.
        for (size_t i = 0; i < image.rgba.size(); i += 4)
            wrong += image.rgba[i] != 51 || image.rgba[i + 1] != 102 || image.rgba[i + 2] != 153 ||
                     image.rgba[i + 3] != 64;
        EXPECT_EQ(wrong, 0u);
        EXPECT_FALSE(read_back_frame_png(*s_state)) << "a frame is read back once";
    }
}

TEST_F(HeadlessGpu, WritesTheHeaderAndSubFilterOnEveryRow) {
    resize_headless_target(*s_state, 37, 9);
    clear_target(*s_state, {1.0, 0.0, 0.0, 1.0});
    auto png = read_back_frame_png(*s_state);
    ASSERT_TRUE(png);
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_EQ(std::memcmp(png->data(), signature, 8), 0);
    const Chunks chunks = parse_chunks(*png);
    ASSERT_FALSE(chunks.names.empty());
    EXPECT_EQ(chunks.names.front(), "IHDR");
    EXPECT_EQ(chunks.names.back(), "IEND");
    for (const auto& name : chunks.names) EXPECT_TRUE(name == "IHDR" || name == "IDAT" || name == "IEND") << name;
    // Width 37 and height 9 as four bytes each, then bit depth 8, colour type 6 (RGBA), and 0 for
    // compression, filter method and interlacing.
    const std::vector<uint8_t> ihdr = {0, 0, 0, 37, 0, 0, 0, 9, 8, 6, 0, 0, 0};
    EXPECT_EQ(chunks.ihdr, ihdr);
    ASSERT_GE(chunks.idat.size(), 2u);
    // Deflate, fastest level (FLEVEL 0). libpng narrows the window of small images, so only
    // the low nibble of the method byte is fixed.
    EXPECT_EQ(chunks.idat[0] & 0x0F, 8);
    EXPECT_EQ(chunks.idat[1] >> 6, 0);
    // Each row is one filter byte and 37 x 4 = 148 bytes of pixels, so nine rows unpack to 9 x 149
    // = 1341 bytes.
    std::vector<uint8_t> raw(9 * (1 + 37 * 4));
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_len, chunks.idat.data(), chunks.idat.size()), Z_OK);
    ASSERT_EQ(raw_len, raw.size());
    // Filter type 1 is Sub. The filter bytes sit at 0, 149, 298 and so on.
    for (size_t row = 0; row < 9; ++row) EXPECT_EQ(raw[row * (1 + 37 * 4)], 1) << "row " << row;
}

TEST_F(HeadlessGpu, NothingToReadBeforeAFrameIsDrawn) {
    // No other test of this suite uses 64 x 48. A resize to the current size is ignored and could
    // leave an earlier frame in place.
    resize_headless_target(*s_state, 64, 48);
    EXPECT_FALSE(read_back_frame_png(*s_state));
    EXPECT_FALSE(s_state->headless_target);
}

TEST_F(HeadlessGpu, ResizeIgnoresZeroAndTheCurrentSize) {
    resize_headless_target(*s_state, 200, 100);
    clear_target(*s_state, {0, 0, 0, 1});
    // Zero in either dimension and the size already set must all leave the pending frame and the
    // width alone; the read after the loop shows the frame is still usable.
    for (auto [w, h] : {std::pair{0u, 50u}, {50u, 0u}, {200u, 100u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        resize_headless_target(*s_state, w, h);
        EXPECT_TRUE(s_state->headless_frame_pending);
        EXPECT_EQ(s_state->surface_config.width, 200u);
    }
    EXPECT_TRUE(read_back_frame_png(*s_state));
}

TEST_F(HeadlessGpu, TargetFollowsTheSurfaceSizeAtRenderTime) {
    resize_headless_target(*s_state, 96, 64);
    clear_target(*s_state, {0, 1, 0, 1});
    // A windowed state's surface is resized behind the target's back; the next frame must not
    // draw into the stale size.
    s_state->surface_config.width = 48;
    s_state->surface_config.height = 40;
    clear_target(*s_state, {0, 0, 1, 1});
    // The second clear_target had to replace the 96 x 64 target, since the surface size was
    // changed without a call to resize_headless_target.
    EXPECT_EQ(wgpuTextureGetWidth(s_state->headless_target.get()), 48u);
    EXPECT_EQ(wgpuTextureGetHeight(s_state->headless_target.get()), 40u);
    auto png = read_back_frame_png(*s_state);
    ASSERT_TRUE(png);
    const Decoded image = decode_png(*png);
    EXPECT_EQ(image.width, 48u);
    EXPECT_EQ(image.height, 40u);
    ASSERT_FALSE(image.rgba.empty());
    // Blue in the first pixel shows the second frame was read; the first one was green and would
    // give 0 here.
    EXPECT_EQ(image.rgba[2], 255);
}

TEST_F(HeadlessGpu, ValidationErrorsReachTheLog) {
    test::LogCapture capture;
    WGPUTextureDescriptor desc{};
    desc.label = string_view("bad_texture");
    desc.usage = WGPUTextureUsage_RenderAttachment;
    // A one-dimensional texture cannot be a render attachment, so Dawn rejects this descriptor;
    // the label is there to be found again in the message.
    desc.dimension = WGPUTextureDimension_1D;
    desc.size = {4, 1, 1};
    desc.format = WGPUTextureFormat_RGBA8Unorm;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    Texture bad(wgpuDeviceCreateTexture(s_state->device.get(), &desc));
    // Lets the device deliver callbacks still waiting before the log is read.
    wgpuInstanceProcessEvents(s_state->wait_instance.get());
    auto errors = capture.messages({.level = log::Level::Error, .target = "runtime::gpu"});
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors[0].starts_with("GPU validation error: ")) << errors[0];
    EXPECT_NE(errors[0].find("bad_texture"), std::string::npos) << errors[0];
}

TEST(HeadlessGpuLoss, ALostDeviceReadsBackNothing) {
    // Has its own state, because destroying the shared device would break the other tests.
    std::unique_ptr<GpuState> state;
    ensure_runtime_dir();
    ASSERT_OK(create_headless_gpu(state, HeadlessSettings{}));
    clear_target(*state, {1, 1, 1, 1});
    wgpuDeviceDestroy(state->device.get());
    // The frame is still marked as pending although the device is gone, so the first read must
    // return nothing and also clear the mark; the second then finds no frame at all.
    clear_target(*state, {1, 0, 1, 1});
    EXPECT_FALSE(read_back_frame_png(*state));
    EXPECT_FALSE(state->headless_frame_pending);
    EXPECT_FALSE(read_back_frame_png(*state));
}

TEST(CreateHeadlessGpu, KeepsAnExistingStateAndAppliesTheSettings) {
    ensure_runtime_dir();
    std::unique_ptr<GpuState> state;
    HeadlessSettings settings;
    settings.fixed_aspect = true;
    settings.letterbox_color = std::array<float, 4>{0.1f, 0.2f, 0.3f, 1.0f};
    settings.requested_size = std::array<uint32_t, 2>{1920, 1080};
    ASSERT_OK(create_headless_gpu(state, settings));
    EXPECT_EQ(state->surface_format, WGPUTextureFormat_RGBA8UnormSrgb);
    EXPECT_EQ(state->surface_config.width, 1920u);
    // The height decides the scale: 1080 / 1.35 = 800, while 1920 / 1280 would allow 1.5. The 1280
    // logical pixels then cover 1728 of the 1920, which leaves room for the letterbox colour.
    EXPECT_FLOAT_EQ(state->pixels_per_logical, 1.35f);
    EXPECT_FLOAT_EQ(state->letterbox_color[2], 0.3f);
    // The stride depends on the adapter's alignment, so the product is checked: a stride of 256,
    // for example, means 64 slots.
    EXPECT_EQ(state->quad.uniform_stride * state->quad.uniform_slots, 16384u);
    const auto size = guest_window_size(*state);
    EXPECT_EQ(size.width, 1280u);
    EXPECT_FLOAT_EQ(size.scale, 1.35f);
    GpuState* before = state.get();
    // Different settings on purpose: the same pointer afterwards shows the existing state was kept
    // instead of rebuilt.
    ASSERT_OK(create_headless_gpu(state, HeadlessSettings{}));
    EXPECT_EQ(state.get(), before);
}

// Only the small pipelines nearly every frame uses compile with the device; the rest start a
// couple at a time from the frame step, the general one first, or all at once when a frame needs
// them first.
TEST(QuadPipelines, TheFirstOnesStartWithTheDeviceAndTheRestWarmUpAFewAtATime) {
    ensure_runtime_dir();
    std::unique_ptr<GpuState> state;
    ASSERT_OK(create_headless_gpu(state, HeadlessSettings{}));
    QuadResources& quad = state->quad;
    // Collects the pipelines whose compile has begun, finished or not, as a mask that can be
    // compared with the named sets.
    auto started = [&] {
        QuadPipelineMask mask = 0;
        for (size_t i = 0; i < quad_pipeline_count; ++i)
            if (quad.pipelines[i].started()) mask |= pipeline_bit(static_cast<QuadPipelineId>(i));
        return mask;
    };
    EXPECT_EQ(started(), first_pipelines);

    // A frame that needs one not started yet starts it and gets it.
    const QuadPipelineMask additive = pipeline_bit(QuadPipelineId::Additive);
    ASSERT_OK(ensure_pipelines(quad, state->device.get(), state->wait_instance.get(), additive));
    EXPECT_NE(quad.pipeline(QuadPipelineId::Additive), nullptr);
    EXPECT_EQ(started(), first_pipelines | additive);

    // Frame steps start the others, the general one first, never more than the background
    // allowance beyond what is done.
    ASSERT_OK(ensure_pipelines(quad, state->device.get(), state->wait_instance.get(), first_pipelines));
    // The call above has waited for the first pipelines, so they no longer count against the
    // background allowance and this single step has room to start the general one.
    warm_pipelines(quad, state->device.get(), state->wait_instance.get());
    EXPECT_EQ(started() & pipeline_bit(general_pipeline), pipeline_bit(general_pipeline));
    const QuadPipelineMask all = all_quad_pipelines;
    // Each step starts more only as earlier compiles finish, which on a busy machine takes long.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (started() != all && std::chrono::steady_clock::now() < give_up) {
        // Taken before the step so that the bits added by this one call can be counted against the
        // allowance.
        const QuadPipelineMask before = started();
        warm_pipelines(quad, state->device.get(), state->wait_instance.get());
        EXPECT_LE(std::popcount(started() & ~before), static_cast<int>(background_pipeline_compiles));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(started(), all) << "not every pipeline had started compiling after 300 s";
    // Started does not mean finished; this call waits for all of them, so the lookups below must
    // give a pipeline.
    ASSERT_OK(ensure_pipelines(quad, state->device.get(), state->wait_instance.get(), all));
    for (size_t i = 0; i < quad_pipeline_count; ++i)
        EXPECT_NE(quad.pipeline(static_cast<QuadPipelineId>(i)), nullptr) << quad_pipeline_specs()[i].label;
}

// The declared layouts of the two structs Dawn fills for us must be exactly what it writes:
// bytes past the declared size stay as they were.
TEST(WebgpuHeader, AdapterInfoAndLimitsAreWrittenExactlyToTheirDeclaredSize) {
    ensure_runtime_dir();
    Instance instance = TRY_OR_FAIL(create_instance());
    Adapter adapter = TRY_OR_FAIL(request_adapter(instance.get(), nullptr));
    ASSERT_TRUE(adapter);

    // The 64 extra bytes behind the struct act as a guard zone. All of it is filled with 0xA5, so
    // a write past the declared size shows up as a changed byte.
    alignas(16) uint8_t info_bytes[sizeof(WGPUAdapterInfo) + 64];
    std::memset(info_bytes, 0xA5, sizeof(info_bytes));
    auto* info = reinterpret_cast<WGPUAdapterInfo*>(info_bytes);
    // The fill also covered this pointer, and Dawn would follow it as a chain of extension
    // structs.
    info->nextInChain = nullptr;
    ASSERT_EQ(wgpuAdapterGetInfo(adapter.get(), info), WGPUStatus_Success);
    for (size_t i = sizeof(WGPUAdapterInfo); i < sizeof(info_bytes); ++i) ASSERT_EQ(info_bytes[i], 0xA5) << i;
    EXPECT_EQ(info->backendType, WGPUBackendType_Vulkan);
    EXPECT_EQ(info->adapterType, WGPUAdapterType_CPU);
    // The opposite check: a field that still holds the fill pattern was never written.
    EXPECT_NE(info->subgroupMaxSize, 0xA5A5A5A5u);
    EXPECT_FALSE(to_string(info->device).empty());
    // The strings inside the struct are allocated by Dawn and released here, so device must be
    // read before this call.
    wgpuAdapterInfoFreeMembers(*info);

    alignas(16) uint8_t limit_bytes[sizeof(WGPULimits) + 64];
    std::memset(limit_bytes, 0xA5, sizeof(limit_bytes));
    auto* limits = reinterpret_cast<WGPULimits*>(limit_bytes);
    limits->nextInChain = nullptr;
    ASSERT_EQ(wgpuAdapterGetLimits(adapter.get(), limits), WGPUStatus_Success);
    for (size_t i = sizeof(WGPULimits); i < sizeof(limit_bytes); ++i) ASSERT_EQ(limit_bytes[i], 0xA5) << i;
    EXPECT_GE(limits->maxTextureDimension2D, 8192u);
    EXPECT_GE(limits->maxBindGroups, 4u);
    EXPECT_NE(limits->maxImmediateSize, 0xA5A5A5A5u);
    // n & (n - 1) is 0 for a power of two: 256 & 255 = 0, while 192 & 191 = 128.
    EXPECT_EQ(limits->minUniformBufferOffsetAlignment & (limits->minUniformBufferOffsetAlignment - 1), 0u);
}

}  // namespace
}  // namespace quorvane::gpu
