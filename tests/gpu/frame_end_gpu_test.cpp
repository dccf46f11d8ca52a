/*
 * Checks how GPU frame times are measured and how submitted frames are settled. The first two
 * tests look only at which timestamps FrameTimestamps describes for a pass; the others render real
 * frames on a headless state. There a frame is rendered, optionally waited for, and then settled,
 * and its timestamps may be read back several frames later. The renderer's timing() carries
 * running counters across frames, so tests compare against values noted earlier. Tests that need
 * timestamp queries skip themselves on devices without them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/frame_end.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/render_encode.h"
#include "gpu/render_targets.h"
#include "test_support.h"

namespace quorvane::gpu {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

// Any non-null handle will do: the writes are only described, never submitted.
WGPUQuerySet fake_queries() { return reinterpret_cast<WGPUQuerySet>(uintptr_t{0x10}); }

// Index 0 is written once, when the first pass begins, and each later pass overwrites index 1.
// After the last screen pass the pair therefore spans the whole run of passes, from the first
// start to the last end.
TEST(FrameTimestamps, FirstScreenPassWritesStartAndEndLaterOnesOnlyTheEnd) {
    FrameTimestamps stamps(true, fake_queries());
    EXPECT_FALSE(stamps.written());
    const WGPUPassTimestampWrites* first = stamps.next_screen_pass();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->querySet, fake_queries());
    EXPECT_EQ(first->beginningOfPassWriteIndex, 0u);
    EXPECT_EQ(first->endOfPassWriteIndex, 1u);
    EXPECT_TRUE(stamps.written());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const WGPUPassTimestampWrites* later = stamps.next_screen_pass();
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(later->beginningOfPassWriteIndex, WGPU_QUERY_SET_INDEX_UNDEFINED);
        EXPECT_EQ(later->endOfPassWriteIndex, 1u);
    }
}

// A null pointer stands for a pass without timestamp writes, and written() must stay false so that
// it does not claim a result that was never produced.
TEST(FrameTimestamps, NothingIsWrittenWhenNotAllowedOrWithoutQueries) {
    struct Case {
        const char* name;
        bool allowed;
        WGPUQuerySet queries;
    } cases[] = {
        {"not allowed", false, fake_queries()},
        {"no query set", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameTimestamps stamps(c.allowed, c.queries);
        EXPECT_EQ(stamps.next_screen_pass(), nullptr);
        EXPECT_FALSE(stamps.written());
    }
}

class FrameEndGpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = TRY_OR_FAIL(test_draw::headless_state(SurfaceColorPolicy::ModernLinear));
        // The handles in m_builtin belong to m_fonts, so the two must always be passed to the
        // renderer together.
        m_builtin = load_builtin_fonts(m_fonts);
    }

    // UntilIdle makes each frame finish before it is settled; None lets frames pile up, as on a
    // busy machine.
    enum class GpuWait { UntilIdle, None };

    // One frame as the frame step draws it, then settled as the frame step does (frames write
    // timestamps once the first few have settled). UntilIdle also lets the GPU finish first.
    void render(const std::vector<DrawOp>& ops, GpuWait wait = GpuWait::UntilIdle) {
        auto r = m_renderer.render_frame(*m_state, ops, false, m_fonts, m_atlas, m_builtin[0], 0, true, nullptr);
        ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        if (wait == GpuWait::UntilIdle) {
            // This has to come before settling, so that the frame just submitted is already
            // finished when settle_frame_work looks at the queue.
            ASSERT_TRUE(test_draw::wait_queue_idle(*m_state));
        }
        ASSERT_OK(settle_frame_work(*m_state));
    }

    // Renders the frames that come before frames are timed.
    void render_untimed_frames() {
        // Runs frames_before_warming + 1 frames, because the bound is inclusive, and none of them
        // may yield a sample. The next frame after this is the first that is timed.
        for (uint64_t f = 0; f <= frames_before_warming; ++f) {
            render(scene());
            // A fatal assertion inside render leaves only render, so each caller has to check for
            // it and stop by itself.
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(m_renderer.timing().gpu_samples, 0u);
        }
    }

    // What a device without timestamp queries is created with.
    void drop_timestamp_support() {
        m_state->timestamps_enabled = false;
        m_state->timestamp_queries = QuerySet();
        m_state->timestamp_resolve = Buffer();
        for (TimestampSlot& slot : m_state->timestamp_slots) slot.staging = Buffer();
    }

    // Red everywhere, with a blue rectangle covering x 10 to 110 and y 10 to 60. The pixel checks
    // in the test without timestamp queries depend on these colours and positions.
    static std::vector<DrawOp> scene() {
        return {draw::Clear{.r = 1, .g = 0, .b = 0, .a = 1},
                draw::Rect{.x = 10, .y = 10, .w = 100, .h = 50, .r = 0, .g = 0, .b = 1, .a = 1}};
    }

    // Declared first and so destroyed last, after the fonts, atlas and renderer that are used with
    // it.
    std::unique_ptr<GpuState> m_state;
    FontTable m_fonts;
    std::array<uint32_t, builtin_font_count> m_builtin{};
    GlyphAtlas m_atlas;
    FrameRenderer m_renderer;
};

constexpr int max_frames = 200;  // far more than a readback needs; bounds a broken one

TEST_F(FrameEndGpuTest, HeadlessFramesMeasureTheGpuFrameTime) {
    if (!m_state->timestamps_enabled) GTEST_SKIP() << "this device has no timestamp queries";
    std::vector<uint64_t> samples;
    for (int f = 0; f < max_frames && m_renderer.timing().gpu_samples < 3; ++f) {
        SCOPED_TRACE(f);
        render(scene());
        if (::testing::Test::HasFatalFailure()) return;
        const uint64_t s = m_renderer.timing().gpu_samples;
        // Notes the counter only when it changes. The loop at the end then requires each noted
        // value to be larger than the one before, which fails if the count ever drops.
        if (samples.empty() || samples.back() != s) samples.push_back(s);
    }
    EXPECT_GE(m_renderer.timing().gpu_samples, 3u);
    EXPECT_GT(m_renderer.timing().last_gpu_frame_ns, 0u);
    // Far below a second: a garbage subtraction would be enormous.
    EXPECT_LT(m_renderer.timing().last_gpu_frame_ns, 1'000'000'000u);
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_GT(samples[i], samples[i - 1]);
}

TEST_F(FrameEndGpuTest, SettleLeavesAtMostTheAllowedFramesQueued) {
    constexpr size_t submitted = max_frames_in_flight + 6;
    for (size_t f = 0; f < submitted; ++f)
        ASSERT_OK(m_renderer.render_frame(*m_state, scene(), false, m_fonts, m_atlas, m_builtin[0], 0, true, nullptr));
    // Rendering alone adds to the list and never trims it; only settle_frame_work takes frames
    // off. That is why all the submitted frames are still listed here, six more than the limit.
    EXPECT_EQ(m_state->frames_in_flight.size(), submitted);
    ASSERT_OK(settle_frame_work(*m_state));
    EXPECT_LE(m_state->frames_in_flight.size(), max_frames_in_flight);
    // Settling once only brings the list down to the limit. Once the queue is idle every frame is
    // done, and a second call must empty it.
    ASSERT_TRUE(test_draw::wait_queue_idle(*m_state));
    ASSERT_OK(settle_frame_work(*m_state));
    EXPECT_TRUE(m_state->frames_in_flight.empty());
}

// A frame's timestamps are read back when the GPU and Dawn get to it, which on a busy machine is
// frames later; the frames in between still time themselves, and each sample names its frame.
TEST_F(FrameEndGpuTest, EveryTimedFrameGetsOneSampleOfItsOwnHoweverLateItArrives) {
    if (!m_state->timestamps_enabled) GTEST_SKIP() << "this device has no timestamp queries";
    // Gets the untimed frames out of the way, so that each of the frames below must produce a
    // sample.
    render_untimed_frames();
    if (::testing::Test::HasFatalFailure()) return;
    struct Case {
        const char* name;
        GpuWait wait;
    } cases[] = {
        {"the GPU finishes between frames", GpuWait::UntilIdle},
        {"frames follow each other before the GPU is done", GpuWait::None},
    };
    // Both cases run on the same renderer, so the second starts from the counters left by the
    // first. That is why seen and first are taken anew inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t frames = 8;
        const uint64_t seen = m_renderer.timing().gpu_samples;
        const uint64_t first = m_renderer.timing().frames + 1;
        for (uint64_t f = 0; f < frames; ++f) {
            SCOPED_TRACE(f);
            render(scene(), c.wait);
            if (::testing::Test::HasFatalFailure()) return;
            // Samples may lag behind the frames but not run ahead: after frame f, at most f + 1
            // new ones can exist.
            EXPECT_LE(m_renderer.timing().gpu_samples - seen, f + 1) << "more samples than frames";
        }
        // Waits for the readbacks still outstanding; without this the last frames' samples could
        // be absent from the list taken next.
        ASSERT_TRUE(m_renderer.collect_gpu_samples(*m_state, std::chrono::seconds(60)))
            << "the last frames' timestamps were still not read back after 60 s";
        const std::vector<GpuFrameSample> taken = gpu_samples_after(m_renderer.timing(), seen);
        ASSERT_EQ(taken.size(), frames);
        for (uint64_t i = 0; i < frames; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(taken[i].frame, first + i);
            // Sequence numbers go on without gaps. In the first case seen is 0 and the eight
            // samples are 1 to 8; in the second seen is 8 and they are 9 to 16.
            EXPECT_EQ(taken[i].seq, seen + i + 1);
            EXPECT_GT(taken[i].ns, 0u);
        }
        EXPECT_EQ(timestamp_readback_state(*m_state), TimestampReadback::Idle);
    }
}

TEST_F(FrameEndGpuTest, WithoutTimestampQueriesFramesStillRenderAndReportNoGpuTime) {
    // Done before the first frame, so no frame has used the queries or buffers that are dropped.
    drop_timestamp_support();
    for (int f = 0; f < 5; ++f) {
        SCOPED_TRACE(f);
        render(scene());
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(timestamp_readback_state(*m_state), TimestampReadback::Idle);
    }
    EXPECT_EQ(m_renderer.timing().gpu_samples, 0u);
    EXPECT_EQ(m_renderer.timing().last_gpu_frame_ns, 0u);
    const auto& c = m_state->surface_config;
    const auto pixels = test_draw::read_texture(*m_state, m_state->headless_target.get(), c.width, c.height);
    ASSERT_GE(pixels.size(), size_t{c.width} * c.height * 4);
    // Top left is the clear colour, inside the rect its colour.
    EXPECT_GT(pixels[0], 200);
    EXPECT_LT(pixels[1], 20);
    // Byte offset of the pixel at x 50, y 30, inside the rectangle: 30 full rows plus 50 pixels,
    // at four bytes each. Red is the first byte and blue the third, hence the + 2 below.
    const size_t inside = (size_t{30} * c.width + 50) * 4;
    EXPECT_LT(pixels[inside], 20);
    EXPECT_GT(pixels[inside + 2], 200);
}

TEST_F(FrameEndGpuTest, FrameDrawnOnlyIntoARenderTargetWritesNoTimestamps) {
    if (!m_state->timestamps_enabled) GTEST_SKIP() << "this device has no timestamp queries";
    constexpr uint32_t target = 0x301;
    ASSERT_TRUE(create_render_target(*m_state, target, 64, 64));
    render({draw::BeginRenderTarget{.render_target = target},
            draw::Rect{.x = 0, .y = 0, .w = 32, .h = 32, .r = 1, .g = 1, .b = 1, .a = 1}, draw::EndRenderTarget{}});
    if (::testing::Test::HasFatalFailure()) return;
    const FramePlan& plan = m_renderer.last_plan();
    // Without this the loop below would pass on an empty plan and prove nothing.
    ASSERT_FALSE(plan.passes.empty());
    for (const PassJob& job : plan.passes) EXPECT_EQ(job.target, PassTarget::RenderTarget);
    // Only screen passes are handed timestamp writes. A frame with none has nothing to resolve, so
    // no readback may be started for it.
    EXPECT_EQ(timestamp_readback_state(*m_state), TimestampReadback::Idle);
    EXPECT_EQ(m_renderer.timing().gpu_samples, 0u);
}

}  // namespace
}  // namespace quorvane::gpu
