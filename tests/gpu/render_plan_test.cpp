/*
 * Feeds hand-built lists of draw records to the frame planner and checks the plan that comes back
 * as plain data: passes, segments, batches, instances, uniform slots, drop counters and log lines.
 * The base fixture owns the texture maps, glyph atlas and settings, and its plan() hands them to
 * plan_frame, so a test changes the settings first and plans afterwards. The settings hold
 * pointers to the maps, eyes and warning keeper, which must outlive the call. A derived fixture
 * adds two headset eyes, and a separate scene struct varies one full-screen sprite. The remaining
 * tests call small sizing, timing and scaling functions directly with tables of numbers.
 */
#include "gpu/render_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "gpu/frame_end.h"
#include "gpu/glyph_atlas.h"
#include "gpu/headless.h"
#include "gpu/surface_size.h"
#include "gpu/text_draw.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

// The sprite texture and the font share the number 0x101 without clashing: one is a key of the
// texture map, the other part of a glyph cache key.
constexpr uint32_t sprite_texture = 0x101;
constexpr uint32_t other_texture = 0x201;
constexpr uint32_t text_font = 0x101;

// Both lookups are checked: an index past the end, or a batch that is not a QuadBatch, throws and
// so fails the test instead of reading something else.
const QuadBatch& quad_batch(const PassSegment& seg, size_t i) { return std::get<QuadBatch>(seg.batches.at(i)); }

// The walk's scissor for SetScissor{.x = x, .w = 10, .h = 10} under no transform.
ScissorState draw_scissor(int x) { return ScissorState{true, float(x), 0, 10, 10}; }

// Fixture for planning on a flat surface. The settings point at the fixture's own maps, so a test
// may add a render target or change a limit at any time before it calls plan().
class RenderPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level counts differ on purpose for the sampling tests: sprite_texture has a base
        // level alone, while other_texture has four levels, the 4 that later shows up as `extra`
        // on its scaled sprites.
        m_textures[sprite_texture] = GpuTexture{.width = 8, .height = 8, .level_count = 1};
        m_textures[other_texture] = GpuTexture{.width = 8, .height = 8, .level_count = 4};
        m_settings.textures = &m_textures;
        m_settings.render_targets = &m_targets;
        // Two glyphs already in the cache, so no font is needed to lay text out.
        for (uint32_t cp : {uint32_t('A'), uint32_t('B')}) {
            // Both glyphs are 6 × 8 with an advance of 8. They differ in their place in the atlas,
            // A at column 0 and B at column 16, which lets a test tell them apart by texture
            // coordinate.
            GlyphRecord rec;
            rec.width = 6;
            rec.height = 8;
            rec.xmin = 1;
            rec.ymin = 0;
            rec.advance_width = 8;
            rec.atlas_x = cp == 'A' ? 0 : 16;
            rec.atlas_w = 6;
            rec.atlas_h = 8;
            // The key's 1000 is the size bucket of a 10-pixel text at scale 1, the size that
            // text() uses. Another size or scale looks up another key and finds no glyph here.
            glyph_cache_insert(m_atlas.cache, GlyphKey{text_font, cp, 1000}, rec);
        }
        m_text.atlas = &m_atlas;
        m_text.default_font = text_font;
    }

    // Plans with the settings as they stand at the moment of the call, so one test can plan the
    // same records again after changing a limit.
    FramePlan plan(const std::vector<DrawOp>& ops) { return plan_frame(ops, m_settings, m_text); }

    // Builds an opaque white text of size 10, which together with the default font set in SetUp
    // hits the cached glyphs. Strings should keep to A, B and line breaks, since no other
    // character has a glyph.
    static draw::Text text(std::string s, float x = 10, float y = 10) {
        draw::Text t;
        t.x = x;
        t.y = y;
        t.size = 10;
        t.r = t.g = t.b = t.a = 1;
        t.text = std::move(s);
        return t;
    }

    // Held by pointer in m_settings. Entries a test adds or replaces later are therefore seen by
    // the next plan without setting the pointer again.
    std::unordered_map<uint32_t, GpuTexture> m_textures;
    std::unordered_map<uint32_t, GpuTexture> m_targets;
    GlyphAtlas m_atlas;
    // Starts from the defaults, which the fill tests rely on: a 1280 × 800 screen and a fill limit
    // of 64 × 1,024,000 pixels.
    PlanSettings m_settings;
    TextResources m_text;
};

// Planning starts with one open segment, which remains in the list even when nothing was recorded.
// The absence of work shows in the empty pass list, not in the segment count.
TEST_F(RenderPlanTest, EmptyListEncodesNoPass) {
    const FramePlan p = plan({});
    EXPECT_TRUE(p.passes.empty());
    EXPECT_FALSE(p.background_quad);
    EXPECT_TRUE(p.quad_instances.empty());
    ASSERT_EQ(p.segments.size(), 1u);
}

TEST_F(RenderPlanTest, OnlyAClearGivesOneClearingScreenPass) {
    const FramePlan p = plan({draw::Clear{.r = 0.2f, .g = 0.3f, .b = 0.4f, .a = 1}});
    ASSERT_EQ(p.passes.size(), 1u);
    EXPECT_EQ(p.passes[0].load, LoadOp::Clear);
    EXPECT_EQ(p.passes[0].clear_color, (std::array<float, 4>{0.2f, 0.3f, 0.4f, 1}));
}

// Each channel is handled by itself: not-a-number becomes 0, an infinity becomes the largest
// finite float of the same sign, and the finite alpha of 0.5 passes through unchanged.
TEST_F(RenderPlanTest, ANonFiniteClearColourBecomesAFiniteOne) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float big = std::numeric_limits<float>::max();
    const FramePlan p = plan({draw::Clear{.r = std::numeric_limits<float>::quiet_NaN(), .g = inf, .b = -inf, .a = 0.5f}});
    ASSERT_EQ(p.passes.size(), 1u);
    EXPECT_EQ(p.passes[0].clear_color, (std::array<float, 4>{0, big, -big, 0.5f}));
}

// The limit is tested by crossing it: with a limit of 4, the fifth rectangle is still planned and
// the other five of the ten are dropped. An instance count may thus end above the limit, here 5.
TEST_F(RenderPlanTest, RecordsPastTheInstanceLimitAreDroppedWithOneWarning) {
    m_settings.instance_limit = 4;
    std::vector<DrawOp> ops;
    for (int i = 0; i < 10; ++i) ops.push_back(draw::Rect{.x = float(i), .w = 5, .h = 5, .a = 1});
    test::LogCapture capture;
    const FramePlan p = plan(ops);
    // What was planned before the limit still draws.
    EXPECT_EQ(p.quad_instances.size(), 5u);
    EXPECT_EQ(p.dropped_records, 5u);
    EXPECT_EQ(capture.count("; 5 records to the ends of their parts are dropped"), 1u);
    // The total line count rules out a second warning with other wording, which the text match
    // before it would miss.
    EXPECT_EQ(capture.lines().size(), 1u);
    // Planning may run past its own limit by the record that crosses it, so that limit must not
    // lie above the hard maximum.
    EXPECT_LE(frame_instance_planning_limit, max_frame_instances);
}

// A layer break starts a second pass on the same screen. That pass has to load, because clearing
// again with the green of the second Clear would erase the rectangle drawn before the break.
TEST_F(RenderPlanTest, ClearsAroundALayerBreakClearOnceWithTheFirstColour) {
    const FramePlan p = plan({draw::Clear{.r = 1, .a = 1}, draw::Rect{.w = 5, .h = 5, .a = 1}, draw::LayerBreak{},
                              draw::Clear{.g = 1, .a = 1}, draw::Rect{.w = 5, .h = 5, .a = 1}});
    ASSERT_EQ(p.passes.size(), 2u);
    EXPECT_EQ(p.passes[0].load, LoadOp::Clear);
    EXPECT_EQ(p.passes[0].clear_color, (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_EQ(p.passes[1].load, LoadOp::Load);
    ASSERT_TRUE(p.screen_clear);
    EXPECT_EQ(*p.screen_clear, (std::array<float, 4>{1, 0, 0, 1}));
}

// The canvas is 1280 × 800, so a 1920 × 1080 surface scales by min(1.5, 1.35) = 1.35. The canvas
// is then 1728 pixels wide, and (1920 − 1728) / 2 = 96 are left on either side. A pass clear
// covers the whole attachment, bars included, so it takes the letterbox colour and the recorded
// Clear becomes a quad the size of the canvas.
TEST_F(RenderPlanTest, FixedAspectWideSurfaceIsLetterboxedWithTheClearAsBackgroundQuad) {
    m_settings.surface_width = 1920;
    m_settings.surface_height = 1080;
    m_settings.fixed_aspect = true;
    m_settings.letterbox_color = {0.1f, 0.1f, 0.1f, 1};
    const FramePlan p = plan({draw::Clear{.b = 1, .a = 1}, draw::Rect{.x = 1, .w = 5, .h = 5, .a = 1}});
    EXPECT_EQ(p.viewport, (PixelRect{96, 0, 1728, 1080}));
    EXPECT_TRUE(p.bars);
    ASSERT_TRUE(p.background_quad);
    ASSERT_EQ(p.quad_instances.size(), 2u);
    // The background comes first in the instance list, ahead of the recorded rectangle, so that it
    // is painted beneath it. Its size is in canvas units, 1280 × 800, not in surface pixels.
    const QuadInstance& bg = p.quad_instances[0];
    EXPECT_EQ(bg.quad_size[0], 1280);
    EXPECT_EQ(bg.quad_size[1], 800);
    EXPECT_EQ(bg.color[2], 1);
    EXPECT_EQ(p.quad_instances[1].quad_pos[0], 1);
    // Both quads are plain colour, yet the background keeps a batch of its own with exactly one
    // instance, and the frame's own batches start at instance 1.
    ASSERT_EQ(p.segments[0].batches.size(), 2u);
    EXPECT_EQ(quad_batch(p.segments[0], 0).first_instance, 0u);
    EXPECT_EQ(quad_batch(p.segments[0], 0).instance_count, 1u);
    EXPECT_EQ(quad_batch(p.segments[0], 1).first_instance, 1u);
    ASSERT_EQ(p.passes.size(), 1u);
    EXPECT_TRUE(p.passes[0].set_viewport);
    EXPECT_EQ(p.passes[0].clear_color, m_settings.letterbox_color);
    EXPECT_FLOAT_EQ(p.passes[0].scale[0], 1.35f);
}

// 1600 / 1280 and 1000 / 800 are both 1.25, so the canvas fills the surface and the one instance
// is the recorded rectangle.
TEST_F(RenderPlanTest, SurfaceOfExactlyTheFixedAspectHasNoBars) {
    m_settings.surface_width = 1600;
    m_settings.surface_height = 1000;
    m_settings.fixed_aspect = true;
    const FramePlan p = plan({draw::Rect{.w = 5, .h = 5, .a = 1}});
    EXPECT_FALSE(p.bars);
    EXPECT_FALSE(p.background_quad);
    EXPECT_EQ(p.quad_instances.size(), 1u);
}

// Colour and shape travel in the instance, so neither of them closes a batch. A sprite with
// texture 0 has nothing to sample and counts as a solid quad too, which makes the fifth instance.
TEST_F(RenderPlanTest, SolidShapesOfMixedColoursShareOneBatch) {
    const FramePlan p = plan({draw::Rect{.w = 5, .h = 5, .r = 1, .a = 1},
                              draw::Circle{.filled = true, .radius = 3, .g = 1, .a = 1},
                              draw::Line{.x1 = 4, .thickness = 1, .b = 1, .a = 1},
                              draw::Hexagon{.filled = true, .radius = 2, .a = 0.5f},
                              draw::Sprite{.texture = 0, .w = 3, .h = 3}});
    ASSERT_EQ(p.segments[0].batches.size(), 1u);
    EXPECT_EQ(quad_batch(p.segments[0], 0).kind, BatchKind::Solid);
    EXPECT_EQ(quad_batch(p.segments[0], 0).instance_count, 5u);
}

// Batches follow the recorded order. Joining the two sprites into one batch would move the second
// below the rectangle that was drawn before it.
TEST_F(RenderPlanTest, SpritesOfOneTextureAroundARectMakeThreeBatches) {
    const FramePlan p = plan({draw::Sprite{.texture = sprite_texture, .w = 4, .h = 4},
                              draw::Rect{.w = 5, .h = 5, .a = 1},
                              draw::Sprite{.texture = sprite_texture, .w = 4, .h = 4}});
    const auto& b = p.segments[0].batches;
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(quad_batch(p.segments[0], 0).kind, BatchKind::Textured);
    EXPECT_EQ(quad_batch(p.segments[0], 0).handle, sprite_texture);
    EXPECT_EQ(quad_batch(p.segments[0], 1).kind, BatchKind::Solid);
    // Batches index one shared instance list, so the third begins after the first sprite and the
    // rectangle, at 2.
    EXPECT_EQ(quad_batch(p.segments[0], 2).first_instance, 2u);
}

// What closes a batch is a change of mode between draws, not the record itself. If the repeated
// SetBlendMode closed one as well, an empty batch would appear between the two rectangles.
TEST_F(RenderPlanTest, ABlendModeSetTwiceClosesTheBatchOnce) {
    const FramePlan p = plan({draw::Rect{.w = 5, .h = 5, .a = 1}, draw::SetBlendMode{.mode = 3},
                              draw::SetBlendMode{.mode = 3}, draw::Rect{.w = 5, .h = 5, .a = 1}});
    ASSERT_EQ(p.segments[0].batches.size(), 2u);
    EXPECT_EQ(quad_batch(p.segments[0], 0).blend_mode, 0);
    EXPECT_EQ(quad_batch(p.segments[0], 1).blend_mode, 3);
}

// The texture and the sprite's flags together choose the shading mode. 0x999 is in neither map, so
// that sprite falls back to a solid quad in its tint colour instead of being left out.
TEST_F(RenderPlanTest, SpriteTextureDecidesModeAndExtra) {
    const FramePlan p = plan({draw::Sprite{.texture = 0x999, .w = 4, .h = 4, .r = 0.5f},
                              draw::Sprite{.texture = other_texture, .w = 4, .h = 4},
                              draw::Sprite{.alpha_mask = true, .texture = other_texture, .w = 4, .h = 4},
                              draw::Sprite{.gain = true, .texture = other_texture, .w = 4, .h = 4},
                              draw::Sprite{.modulate2x = true, .texture = other_texture, .w = 4, .h = 4}});
    struct Case { float mode; float extra; };
    // In the order of the records: unknown texture, plain, alpha mask, gain, modulate2x. The plain
    // and gain sprites carry 4 in `extra`, the same number as other_texture's level count; the
    // mask carries 1 and modulate2x 0.
    const Case cases[] = {{0, 0}, {2, 4}, {1, 1}, {11, 4}, {9, 0}};
    ASSERT_EQ(p.quad_instances.size(), std::size(cases));
    // The count was asserted just before, so indexing both arrays by i stays in range.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.quad_instances[i].mode, cases[i].mode);
        EXPECT_EQ(p.quad_instances[i].extra, cases[i].extra);
    }
    EXPECT_EQ(p.quad_instances[0].color[0], 0.5f);  // a texture still loading shows its tint
    EXPECT_EQ(quad_batch(p.segments[0], 0).kind, BatchKind::Solid);
}

TEST_F(RenderPlanTest, BatchShadingPicksTheCommonDrawsOwnPipelines) {
    // other_texture is 8×8 with mip levels: drawn 1:1 on whole pixels it reads its base level.
    struct Case { const char* name; std::vector<DrawOp> ops; float extra; QuadShading shading; };
    // A sprite avoids the general pipeline when it needs no filtering between texels or levels.
    // Half the texture qualifies, since u from 0.5 to 1 covers 4 of the 8 texels and is drawn 4
    // pixels wide. The one-level texture qualifies even when scaled to 20. Scaling, a half-pixel
    // offset or a rotation of the mipmapped texture needs the general one, as does a batch that
    // mixes rectangles with a circle.
    const Case cases[] = {
        {"rectangles", {draw::Rect{.w = 4, .h = 4, .a = 1}, draw::Rect{.x = 8, .w = 4, .h = 4, .a = 1}}, 0,
         QuadShading::Solid},
        {"1:1 sprite", {draw::Sprite{.texture = other_texture, .x = 3, .y = 5, .w = 8, .h = 8}}, 0, QuadShading::Sprite},
        {"1:1 half of the texture",
         {draw::Sprite{.texture = other_texture, .w = 4, .h = 8, .u0 = 0.5f, .u1 = 1}}, 0, QuadShading::Sprite},
        {"nearest texture scaled", {draw::Sprite{.texture = sprite_texture, .w = 20, .h = 20}}, 0, QuadShading::Sprite},
        {"scaled", {draw::Sprite{.texture = other_texture, .w = 16, .h = 16}}, 4, QuadShading::General},
        {"between pixels", {draw::Sprite{.texture = other_texture, .x = 0.5f, .w = 8, .h = 8}}, 4,
         QuadShading::General},
        {"rotated", {draw::Sprite{.texture = other_texture, .w = 8, .h = 8, .rotation = 0.5f}}, 4,
         QuadShading::General},
        {"rectangle and circle", {draw::Rect{.w = 4, .h = 4, .a = 1}, draw::Circle{.radius = 4, .a = 1}}, 0,
         QuadShading::General},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FramePlan p = plan(c.ops);
        ASSERT_FALSE(p.quad_instances.empty());
        // `extra` is checked next to the shading because the two must agree: the 1:1 draws of the
        // mipmapped texture carry 0, while its General draws keep 4.
        EXPECT_EQ(p.quad_instances[0].extra, c.extra);
        // The pipeline is chosen for a whole batch, so each case has to stay in one batch for the
        // check on batch 0 to cover all of its records.
        ASSERT_EQ(p.segments[0].batches.size(), 1u);
        EXPECT_EQ(quad_batch(p.segments[0], 0).shading, c.shading);
    }
}

// Degenerate parameters are adjusted rather than rejected. An outlined circle with stroke 0 gets
// 0.5, while the hexagon keeps its 0. A line whose ends coincide gets a length of 0.001 and no
// rotation, so no direction has to be derived from a zero vector. A custom quad recorded with mode
// 0 is planned with mode 2.
TEST_F(RenderPlanTest, ShapeParametersFollowTheRecords) {
    const FramePlan p = plan({draw::Circle{.filled = false, .radius = 4, .stroke_thickness = 0},
                              draw::Hexagon{.filled = false, .pointy_top = true, .radius = 4, .stroke_thickness = 0},
                              draw::Line{.x0 = 3, .y0 = 3, .x1 = 3, .y1 = 3, .thickness = 2},
                              draw::CustomShaderQuad{.shader = 7, .w = 2, .h = 2, .mode = 0}});
    ASSERT_EQ(p.quad_instances.size(), 4u);
    EXPECT_FLOAT_EQ(p.quad_instances[0].extra, 0.5f);
    EXPECT_EQ(p.quad_instances[0].mode, 4);
    EXPECT_EQ(p.quad_instances[1].extra, 0);
    EXPECT_EQ(p.quad_instances[1].mode, 6);
    EXPECT_FLOAT_EQ(p.quad_instances[2].quad_size[0], 0.001f);
    EXPECT_EQ(p.quad_instances[2].rotation, 0);
    EXPECT_EQ(p.quad_instances[3].mode, 2);
    // The circle, the hexagon and the line share batch 0, so the custom shader's quad is found in
    // batch 1.
    EXPECT_EQ(quad_batch(p.segments[0], 1).kind, BatchKind::CustomShader);
}

// The position goes through the transform, 10 × −1 = −10, but the size takes the magnitude of the
// scale. The quad keeps its width of 4 and extends to the right from −10.
TEST_F(RenderPlanTest, NegativeScaleMovesASpriteWithoutMirroringIt) {
    const FramePlan p = plan({draw::PushTransform{.a = -1}, draw::Sprite{.x = 10, .y = 5, .w = 4, .h = 3}});
    ASSERT_EQ(p.quad_instances.size(), 1u);
    EXPECT_EQ(p.quad_instances[0].quad_pos[0], -10);
    EXPECT_EQ(p.quad_instances[0].quad_size[0], 4);
}

// The camera scales first and then shifts: 1 × 2 + 100 = 102. The layer break resets it, so the
// same rectangle afterwards stays at 1.
TEST_F(RenderPlanTest, CameraBeforeALayerBreakAppliesOnlyBeforeIt) {
    const FramePlan p = plan({draw::Camera{.tx = 100, .scale = 2}, draw::Rect{.x = 1, .w = 1, .h = 1},
                              draw::LayerBreak{}, draw::Rect{.x = 1, .w = 1, .h = 1}});
    ASSERT_EQ(p.quad_instances.size(), 2u);
    EXPECT_EQ(p.quad_instances[0].quad_pos[0], 102);
    EXPECT_EQ(p.quad_instances[1].quad_pos[0], 1);
}

// Room plane records still get a segment, which keeps the numbering of segments the same, but no
// pass refers to it on a flat surface.
TEST_F(RenderPlanTest, RoomPlaneContentIsNotDrawnWithoutAHeadset) {
    const FramePlan p = plan({draw::PushRoomPlane{.width = 10, .height = 10}, draw::Rect{.w = 1, .h = 1, .a = 1},
                              draw::PopRoomPlane{}, draw::Rect{.w = 2, .h = 2, .a = 1}});
    // The frame's first segment, empty, became the plane's.
    ASSERT_EQ(p.segments.size(), 2u);
    EXPECT_TRUE(p.segments[0].room_plane);
    ASSERT_EQ(p.passes.size(), 1u);
    // Passes name their segment by index, so the first pass of a frame does not have to belong to
    // segment 0. It clears all the same, being the first on the screen.
    EXPECT_EQ(p.passes[0].segment, 1u);
    EXPECT_EQ(p.passes[0].load, LoadOp::Clear);
}

// A Clear belongs to whatever target is open when it is recorded. The red clear goes to the 64 ×
// 32 target, screen_clear stays empty, and the screen falls back to opaque black. The Clear inside
// the unknown target must not leak to the screen either.
TEST_F(RenderPlanTest, ClearInsideARenderTargetClearsOnlyThatTarget) {
    m_targets[0x2711] = GpuTexture{.width = 64, .height = 32, .is_render_target = true};
    const FramePlan p = plan({draw::BeginRenderTarget{.render_target = 0x2711}, draw::Clear{.r = 1, .a = 1},
                              draw::EndRenderTarget{}, draw::Rect{.w = 1, .h = 1, .a = 1},
                              draw::BeginRenderTarget{.render_target = 0x9999}, draw::Clear{.a = 1}});
    EXPECT_FALSE(p.screen_clear);
    ASSERT_EQ(p.passes.size(), 2u);  // the unknown target is skipped
    EXPECT_EQ(p.passes[0].target, PassTarget::RenderTarget);
    EXPECT_EQ(p.passes[0].load, LoadOp::Clear);
    EXPECT_EQ(p.passes[0].viewport, (PixelRect{0, 0, 64, 32}));
    EXPECT_EQ(p.uniforms[0].screen_size[0], 64);  // the frame's first segment, empty, became the target's
    EXPECT_EQ(p.passes[1].target, PassTarget::Screen);
    EXPECT_EQ(p.passes[1].clear_color, (std::array<float, 4>{0, 0, 0, 1}));
}

// Within a segment, shapes and glyphs are kept in separate lists, so the recorded order between a
// text and a rectangle is lost and the text ends on top. To cover text with a shape, a layer break
// has to start a new segment between them.
TEST_F(RenderPlanTest, TextDrawsAboveShapesOfItsSegmentAndBelowThoseAfterALayerBreak) {
    const FramePlan same = plan({text("A"), draw::Rect{.w = 50, .h = 50, .a = 1}});
    ASSERT_EQ(same.passes.size(), 1u);
    EXPECT_EQ(same.segments[0].batches.size(), 1u);
    EXPECT_EQ(same.segments[0].glyph_runs.size(), 1u);

    const FramePlan broken = plan({text("A"), draw::LayerBreak{}, draw::Rect{.w = 50, .h = 50, .a = 1}});
    ASSERT_EQ(broken.passes.size(), 2u);
    EXPECT_EQ(broken.segments[0].glyph_runs.size(), 1u);
    EXPECT_TRUE(broken.segments[0].batches.empty());
    EXPECT_EQ(broken.segments[1].batches.size(), 1u);
}

// The first record has a letter spacing of 5 and the second has none. If the spacing were applied
// across the break, B would sit 8 + 5 = 13 after A instead of 8.
TEST_F(RenderPlanTest, LineBreaksAreSkippedWithoutLetterSpacing) {
    auto t = text("A\nB", 10, 20);
    t.letter_spacing = 5;
    const FramePlan p = plan({t, text("AB", 10, 40)});
    ASSERT_EQ(p.glyph_instances.size(), 4u);
    // Both records lay out the same: B one advance (8) after A, no spacing across the break.
    EXPECT_EQ(p.glyph_instances[1].quad_pos[0] - p.glyph_instances[0].quad_pos[0], 8);
    EXPECT_EQ(p.glyph_instances[3].quad_pos[0] - p.glyph_instances[2].quad_pos[0], 8);
    EXPECT_EQ(p.glyph_instances[0].quad_pos[0], 11);  // xmin 1
    EXPECT_EQ(p.glyph_instances[0].quad_pos[1], 22);  // size 10 − height 8 below the top
    // 16 is the atlas column that SetUp gave to B, which confirms that the second instance is B
    // and not a glyph for the line break.
    EXPECT_FLOAT_EQ(p.glyph_instances[1].uv_pos[0], 16.0f / m_atlas.width);
    EXPECT_EQ(p.glyph_instances[0].mode, 1);
    ASSERT_EQ(p.segments[0].glyph_runs.size(), 1u);  // consecutive records extend one run
    EXPECT_EQ(p.segments[0].glyph_runs[0].instance_count, 4u);
}

// A run is drawn under one blend mode, so a change of mode ends the run even though the same font
// and atlas continue.
TEST_F(RenderPlanTest, TextUnderABlendModeKeepsItInItsRun) {
    const FramePlan p = plan({text("A"), draw::SetBlendMode{.mode = 2}, text("B")});
    ASSERT_EQ(p.segments[0].glyph_runs.size(), 2u);
    EXPECT_EQ(p.segments[0].glyph_runs[1].blend_mode, 2);
}

// A row is 640 / 38 units high, so 19 rows make 320 and the quad's top lies 2 rows down, at about
// 33.7. With 40 columns making 640, the box has the 200 × 100 image's aspect of 2 and no side has
// to shrink.
TEST_F(RenderPlanTest, ScreenshotOverlaysFollowEveryOtherQuad) {
    const OverlayPlacement overlays[] = {{.top = 2, .rows = 19, .columns = 40, .width = 200, .height = 100}};
    m_settings.overlays = overlays;
    m_settings.overlays_visible = true;
    m_settings.console_slide = 1;
    m_settings.fixed_aspect = true;
    const FramePlan p = plan({draw::Rect{.w = 5, .h = 5, .a = 1}});
    ASSERT_EQ(p.quad_instances.size(), 2u);
    // Overlays sit at the tail of the shared instance list, behind the frame's one rectangle. This
    // index is where a renderer finds them, so nothing recorded may be appended after them.
    EXPECT_EQ(p.first_overlay_instance, 1u);
    const QuadInstance& o = p.quad_instances[1];
    EXPECT_FLOAT_EQ(o.quad_pos[1], 2 * 640.0f / 38);
    // Box 640 × 320 of aspect 2: the image fits it exactly.
    EXPECT_FLOAT_EQ(o.quad_size[0], 640);
    EXPECT_FLOAT_EQ(o.quad_size[1], 320);
    EXPECT_EQ(o.mode, 2);
}

// A surface-sized render target drawn over the whole screen, with every rule of the copy
// pipeline met; each case breaks one of them.
constexpr Mat4 identity4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A headset of `count` side-by-side eyes on a w × h target, each looking straight on, with a
// 1280 × 800 virtual screen.
XrEyeViews side_by_side_eyes(uint32_t count, uint32_t w = 128, uint32_t h = 64) {
    // The target is cut into vertical strips by integer division, so `count` must not be zero and
    // a remainder stays unused at the right edge. Two eyes on 128 are 64 wide each; nine on 126
    // are 14 wide.
    XrEyeViews v;
    for (uint32_t i = 0; i < count; ++i) {
        EyeView e;
        e.projection = identity4;
        e.view = identity4;
        e.viewport_x = i * (w / count);
        e.viewport_width = w / count;
        e.viewport_height = h;
        v.eyes.push_back(e);
    }
    // The virtual screen's axes are unit steps along x and y, and the size after them is the 1280
    // × 800 that the headset tests expect as the logical screen.
    v.screen_first_axis = {1, 0, 0};
    v.screen_second_axis = {0, 1, 0};
    v.screen_width = 1280;
    v.screen_height = 800;
    return v;
}

// The member defaults agree with each other: surface, target and sprite are all 64 × 40. A case
// that changes one of these sizes usually has to change the others with it, or it would break a
// second rule and prove nothing about the first.
struct FullScreenScene {
    static constexpr uint32_t target = 0x2711;
    static constexpr uint32_t other_target = 0x2811;
    PlanSettings settings{.surface_width = 64, .surface_height = 40, .full_screen_fast_path = true};
    GpuTexture entry{.width = 64, .height = 40, .format = WGPUTextureFormat_BGRA8UnormSrgb, .is_render_target = true};
    // When set, the same handle is in the texture map and in the render target map at once.
    bool also_guest_texture = false;  // the handle also names a guest texture's GPU copy
    // Records placed ahead of the sprite, for cases that depend on state left open when the sprite
    // is reached, such as a scissor, a transform or another target.
    std::vector<DrawOp> before;
    draw::Sprite sprite{.texture = target, .w = 64, .h = 40};

    // The batch that holds the sprite.
    std::optional<QuadBatch> sprite_batch() {
        // The maps live for this call alone and are built from the members as the case has left
        // them. The settings are pointed at them just before planning.
        std::unordered_map<uint32_t, GpuTexture> textures, targets;
        targets[target] = entry;
        // A second, smaller target in the same format, so that a case can open it and really be
        // inside a known target rather than one the planner skips.
        targets[other_target] = GpuTexture{.width = 16, .height = 16, .format = entry.format, .is_render_target = true};
        if (also_guest_texture) textures[target] = GpuTexture{.width = 64, .height = 40, .format = entry.format};
        settings.textures = &textures;
        settings.render_targets = &targets;
        std::vector<DrawOp> ops = before;
        ops.push_back(sprite);
        const FramePlan p = plan_frame(ops, settings, TextResources{});
        // The sprite is searched for by handle in all segments, because a room plane or another
        // target moves it out of the first one. The batch is returned as a copy, since the plan
        // ends with this function.
        for (const auto& seg : p.segments)
            for (const auto& b : seg.batches)
                if (const auto* q = std::get_if<QuadBatch>(&b); q && q->handle == target) return *q;
        return std::nullopt;
    }
};

// The table starts with scenes that meet all the rules and then breaks them one at a time; the
// number in a case's name is the rule it aims at. A new case should leave the other rules intact,
// or it would pass for the wrong reason.
TEST(FullScreenRenderTargetCopy, TakesTheCopyPipelineOnlyWhenEveryRuleHolds) {
    using Scene = FullScreenScene;
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and reach
        // their constants through Scene.
        void (*change)(Scene&);
        BatchKind expected;
    };
    const Case cases[] = {
        {"every rule holds", [](Scene&) {}, BatchKind::FullScreenCopy},
        {"fixed aspect on a 1280x800 surface", [](Scene& s) {
             // A fixed layout alone does not rule out the copy. At 1280 × 800 the canvas matches
             // the surface one to one, so the logical size still equals the surface.
             s.settings.fixed_aspect = true;
             s.settings.surface_width = s.entry.width = s.sprite.w = 1280;
             s.settings.surface_height = s.entry.height = s.sprite.h = 800;
         }, BatchKind::FullScreenCopy},
        {"1: fast path off", [](Scene& s) { s.settings.full_screen_fast_path = false; }, BatchKind::Textured},
        {"1: a colour compute texture", [](Scene& s) { s.entry.is_render_target = false; }, BatchKind::Textured},
        {"1: a guest texture", [](Scene& s) { s.also_guest_texture = true; }, BatchKind::Textured},
        {"2: alpha mask", [](Scene& s) { s.sprite.alpha_mask = true; }, BatchKind::Textured},
        {"2: modulate2x", [](Scene& s) { s.sprite.modulate2x = true; }, BatchKind::Textured},
        {"2: gain", [](Scene& s) { s.sprite.gain = true; }, BatchKind::Textured},
        {"2: tint alpha below 1", [](Scene& s) { s.sprite.a = 0.999f; }, BatchKind::Textured},
        {"3: scissor", [](Scene& s) { s.before.push_back(draw::SetScissor{.w = 64, .h = 40}); }, BatchKind::Textured},
        {"3: blend mode", [](Scene& s) { s.before.push_back(draw::SetBlendMode{.mode = 1}); }, BatchKind::Textured},
        {"3: headset", [](Scene& s) {
             // Static because the settings keep a pointer to it, and planning happens after this
             // lambda has returned.
             static const XrEyeViews eyes = side_by_side_eyes(2, 64, 40);
             s.settings.eyes = &eyes;
         }, BatchKind::Textured},
        {"4: room plane", [](Scene& s) { s.before.push_back(draw::PushRoomPlane{.width = 64, .height = 40}); },
         BatchKind::Textured},
        {"4: inside another render target", [](Scene& s) {
             // The target opened here is not the one the sprite samples, so the sprite is drawn
             // into one target while reading from another.
             s.before.push_back(draw::BeginRenderTarget{.render_target = Scene::other_target});
         }, BatchKind::Textured},
        // Moved back onto the origin, so only the transform itself differs.
        {"5: transform", [](Scene& s) {
             s.before.push_back(draw::PushTransform{.tx = 8});
             s.sprite.x = -8;
         }, BatchKind::Textured},
        {"5: camera", [](Scene& s) {
             s.before.push_back(draw::Camera{.ty = 3});
             s.sprite.y = -3;
         }, BatchKind::Textured},
        {"6: render scale", [](Scene& s) { s.settings.render_scale = 1.25f; }, BatchKind::Textured},
        {"6: linear surface", [](Scene& s) {
             // Surface and target change format together. Changing one alone would break the
             // format match of rule 11 instead of testing the linear surface.
             s.settings.surface_format = s.entry.format = WGPUTextureFormat_BGRA8Unorm;
         }, BatchKind::Textured},
        // The fixed canvas is 1280 x 800, so bars always come with a logical size off the surface.
        {"7: letterboxed", [](Scene& s) {
             // 1281 is one column more than the canvas. Target and sprite follow the surface, so
             // they still match it and the fixed layout is what makes the difference.
             s.settings.fixed_aspect = true;
             s.settings.surface_width = s.entry.width = s.sprite.w = 1281;
             s.settings.surface_height = s.entry.height = s.sprite.h = 800;
         }, BatchKind::Textured},
        {"8: logical size", [](Scene& s) { s.settings.surface_scale = 2; }, BatchKind::Textured},
        {"9: position", [](Scene& s) { s.sprite.x = 1; }, BatchKind::Textured},
        {"9: rotation", [](Scene& s) { s.sprite.rotation = 0.1f; }, BatchKind::Textured},
        {"9: size", [](Scene& s) { s.sprite.w = 63; }, BatchKind::Textured},
        {"10: source rectangle", [](Scene& s) { s.sprite.u1 = 0.5f; }, BatchKind::Textured},
        {"10: source top", [](Scene& s) { s.sprite.v0 = 0.01f; }, BatchKind::Textured},
        {"11: target size", [](Scene& s) { s.entry.height = 41; }, BatchKind::Textured},
        {"11: target format", [](Scene& s) { s.entry.format = WGPUTextureFormat_RGBA8UnormSrgb; }, BatchKind::Textured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for each case, so a change made by one does not carry over into the next.
        Scene scene;
        c.change(scene);
        const auto batch = scene.sprite_batch();
        // Without a batch there is no kind to compare; the assertion also stops the optional from
        // being read while empty.
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->kind, c.expected);
        EXPECT_EQ(batch->instance_count, 1u);
    }
}

// The handle is the same for both sprites, but the batch kind differs, so they must not be joined.
// The first sprite covers a quarter of the surface, 32 × 20, and stays textured; the second fills
// it and becomes a copy.
TEST(FullScreenRenderTargetCopy, SplitsFromTexturedDrawsOfTheSameTarget) {
    FullScreenScene scene;
    scene.before.push_back(draw::Sprite{.texture = FullScreenScene::target, .w = 32, .h = 20});
    // Plans here rather than through sprite_batch(), which returns the first batch with the handle
    // and would hide the second.
    std::unordered_map<uint32_t, GpuTexture> targets{{FullScreenScene::target, scene.entry}};
    scene.settings.render_targets = &targets;
    std::vector<DrawOp> ops = scene.before;
    ops.push_back(scene.sprite);
    const FramePlan p = plan_frame(ops, scene.settings, TextResources{});
    ASSERT_EQ(p.segments[0].batches.size(), 2u);
    EXPECT_EQ(quad_batch(p.segments[0], 0).kind, BatchKind::Textured);
    EXPECT_EQ(quad_batch(p.segments[0], 1).kind, BatchKind::FullScreenCopy);
    // The copy still has an instance of its own in the list, at index 1, so a renderer can draw it
    // either way.
    EXPECT_EQ(quad_batch(p.segments[0], 1).first_instance, 1u);
    EXPECT_EQ(p.quad_instances[1].mode, 10);  // the same composite the textured draw shades
}

// Need is met by doubling from a floor of 4096 bytes: 64 × 64 = 4096 just fits, 65 × 64 = 4160
// goes to 8192. A buffer that is already large enough keeps its size, as 16384 does for a need of
// 100.
TEST(InstanceBuffer, GrowsByPowersOfTwoFromTheFloor) {
    struct Case { uint64_t current, need, expected; };
    const Case cases[] = {{0, 64 * 64, 4096}, {0, 65 * 64, 8192}, {4096, 65 * 64, 8192}, {16384, 100, 16384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.need);
        EXPECT_EQ(grown_instance_buffer_bytes(c.current, c.need), c.expected);
    }
    // Uniform slots follow the same pattern with a floor of 64: three slots take 64, and a 65th
    // doubles that to 128.
    EXPECT_EQ(grown_uniform_slots(0, 3), 64u);
    EXPECT_EQ(grown_uniform_slots(64, 65), 128u);
}

// With the fixed layout the scale is normally the smaller of w / 1280 and h / 800, so 1000 × 1000
// gives 0.78125. At 1601 × 1000 the width's ratio is used although the height's 1.25 is slightly
// smaller; from 1602 on the 1.25 applies. A free layout first rounds the logical width: 1366 /
// 1.25 = 1092.8 becomes 1093, and the scale is 1366 / 1093, not 1.25.
TEST(RenderScale, FollowsTheSurfaceAndLayout) {
    struct Case { uint32_t w, h; bool fixed; float scale; float expected; };
    const Case cases[] = {
        {1920, 1080, true, 1, 1.35f},      {1280, 800, true, 1, 1.0f},  {1000, 1000, true, 1, 0.78125f},
        {1602, 1000, true, 1, 1.25f},      {1601, 1000, true, 1, 1601.0f / 1280}, {3000, 100, true, 1, 0.125f},
        {2560, 1440, false, 2.0f, 2.0f},   {1366, 768, false, 1.25f, 1366.0f / 1093},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " fixed " << c.fixed);
        EXPECT_FLOAT_EQ(render_scale(c.w, c.h, c.fixed, c.scale), c.expected);
    }
}

// The difference is taken in unsigned arithmetic, so a counter that wraps between the two reads
// still works: from 10 below the wrap to 10 after it is 20 ticks. The period scales the ticks, 500
// × 2.5 = 1250, and a product too large for 64 bits stays at the maximum.
TEST(GpuFrameTime, WrapsTicksAndSaturates) {
    struct Case { uint64_t t0, t1; float period; uint64_t ns; };
    const Case cases[] = {{100, 600, 1.0f, 500}, {100, 600, 2.5f, 1250}, {~uint64_t{0} - 9, 10, 1.0f, 20},
                          {0, ~uint64_t{0}, 4.0f, ~uint64_t{0}}, {5, 5, 1.0f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t1);
        EXPECT_EQ(gpu_frame_ns(c.t0, c.t1, c.period), c.ns);
    }
}

// Part of a microsecond is cut off, not rounded: 2,500,999 ns gives 2500. An end before the start
// gives 0, where an unsigned conversion would give a huge time.
TEST(CpuFrameTime, CountsWholeMicroseconds) {
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(cpu_frame_us(t, t + std::chrono::nanoseconds(2'500'999)), 2500u);
    EXPECT_EQ(cpu_frame_us(t + std::chrono::seconds(1), t), 0u);
}

// The bucket is the scaled size in hundredths of a pixel, snapped to the nearest 25. 10.12 is
// closer to 10.00 and gives 1000, 10.13 is past the midpoint of 10.125 and gives 1025. Nearby
// sizes thus share one cached glyph. A negative size gives 0.
TEST(TextSizeBucket, SnapsToQuarterPixels) {
    struct Case { float size; float scale; uint32_t bucket; };
    const Case cases[] = {{10.1f, 1, 1000}, {10.12f, 1, 1000}, {10.13f, 1, 1025}, {10, 2, 2000}, {-3, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(text_size_bucket(c.size, c.scale), c.bucket);
    }
}


namespace headset {

// Counts passes by the kind of target, whatever their position, for tests that care how many there
// are but not where.
size_t count(const FramePlan& p, PassTarget t) {
    return static_cast<size_t>(std::count_if(p.passes.begin(), p.passes.end(), [&](const PassJob& j) { return j.target == t; }));
}

// Adds a headset with two 64 × 64 eyes on a 128 × 64 surface to the base fixture, so the same
// records can be planned for both kinds of output.
class HeadsetPlanTest : public RenderPlanTest {
protected:
    void SetUp() override {
        // The base has to run too: it supplies the texture maps and the cached glyphs that the
        // text tests need.
        RenderPlanTest::SetUp();
        m_settings.surface_width = 128;
        m_settings.surface_height = 64;
        m_eyes = side_by_side_eyes(2);
        // Points at the member itself, so a test can assign a new set of eyes to m_eyes without
        // touching the settings.
        m_settings.eyes = &m_eyes;
    }
    XrEyeViews m_eyes;
};

// The flat content is drawn once into a texture at scale 2, reduced into mip levels, and then
// shown to each eye as a quad. Recorded draws are thus not repeated per eye.
TEST_F(HeadsetPlanTest, TwoEyesAndOneRectangleDrawTheVirtualScreenOnceAndOneQuadPerEye) {
    const FramePlan p = plan({draw::Rect{.w = 10, .h = 10, .r = 1, .a = 1}});
    ASSERT_TRUE(p.headset);
    EXPECT_EQ(p.headset->texture_size, (std::array<uint32_t, 2>{2560, 1600}));
    // A longest side of 2560 halves 11 times before it reaches 1, which makes 12 levels with the
    // base. The base is drawn by the first pass, so 11 reducing passes follow.
    EXPECT_EQ(p.headset->levels, 12u);
    ASSERT_EQ(p.passes.size(), 1u + 11u + 2u);
    EXPECT_EQ(p.passes[0].target, PassTarget::VirtualScreen);
    EXPECT_EQ(p.passes[0].load, LoadOp::Clear);
    // The virtual screen starts out fully transparent, whereas the eyes further down start from
    // opaque black.
    EXPECT_EQ(p.passes[0].clear_color, (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(p.passes[0].scale, (std::array<float, 2>{2, 2}));
    EXPECT_EQ(p.uniforms[0].screen_size[0], 1280);
    // The levels must be filled in rising order, since each is reduced from the one before it.
    for (uint32_t level = 1; level <= 11; ++level) {
        EXPECT_EQ(p.passes[level].target, PassTarget::ScreenMip);
        EXPECT_EQ(p.passes[level].mip_level, level);
    }
    EXPECT_EQ(p.passes[12].target, PassTarget::EyeScreen);
    EXPECT_EQ(p.passes[12].load, LoadOp::Clear);
    EXPECT_EQ(p.passes[12].clear_color, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(p.passes[12].viewport, (PixelRect{0, 0, 64, 64}));
    // Both eyes are parts of one target. The first pass clears it, and the second must load,
    // because another clear would wipe the first eye's image.
    EXPECT_EQ(p.passes[13].target, PassTarget::EyeScreen);
    EXPECT_EQ(p.passes[13].load, LoadOp::Load);
    EXPECT_EQ(p.passes[13].viewport, (PixelRect{64, 0, 64, 64}));
    EXPECT_TRUE(p.background_quad);
    EXPECT_EQ(p.headset->screen_matrices.size(), 2u);
}

TEST_F(HeadsetPlanTest, ARoomPlaneIsProjectedOncePerEye) {
    // An eye looking from 3 units back through a projection that halves x.
    Mat4 projection = identity4;
    projection[0] = 0.5f;
    Mat4 view = identity4;
    view[14] = -3;
    for (auto& e : m_eyes.eyes) {
        e.projection = projection;
        e.view = view;
    }
    // The steps are the size of one plane pixel in space, 0.01 along x and −0.01 along y, so the
    // plane's y runs downwards like the screen's.
    const draw::PushRoomPlane plane{.origin_x = 1, .origin_y = 2, .origin_z = 3, .x_step_x = 0.01f,
                                    .y_step_y = -0.01f, .width = 100, .height = 50};
    const FramePlan p = plan({draw::Rect{.w = 10, .h = 10, .a = 1}, plane, draw::Rect{.w = 10, .h = 10, .a = 1},
                              draw::PopRoomPlane{}});
    // The segments are the rectangle before the plane, the plane itself and what follows the pop.
    // The plane is therefore segment 1 in the checks below.
    ASSERT_EQ(p.segments.size(), 3u);
    ASSERT_EQ(count(p, PassTarget::EyeScreen), 2u);
    std::vector<PassJob> projected;
    for (const auto& j : p.passes)
        if (j.projected) projected.push_back(j);
    ASSERT_EQ(projected.size(), 2u);
    EXPECT_EQ(p.passes.back().projected, true);  // after the eye stage
    // The matrices are stored by columns: the origin lands in elements 12 to 14. The third column
    // is a cross product, whose z here is 0 − (−0.01 × 0.01) = 0.0001.
    const Mat4 model = plane_model_matrix({1, 2, 3}, {0.01f, 0, 0}, {0, -0.01f, 0});
    // Column 2 is the second axis × the first.
    EXPECT_FLOAT_EQ(model[8], 0);
    EXPECT_FLOAT_EQ(model[9], 0);
    EXPECT_FLOAT_EQ(model[10], 0.0001f);
    EXPECT_EQ(model[12], 1);
    // A point goes from plane pixels to space, then to the eye, then through the projection, so
    // the model matrix stands rightmost.
    const Mat4 expected = mat4_mul(mat4_mul(projection, view), model);
    for (uint32_t e = 0; e < 2; ++e) {
        SCOPED_TRACE(e);
        const PassJob& job = projected[e];
        EXPECT_EQ(job.segment, 1u);
        EXPECT_EQ(job.eye, e);
        EXPECT_EQ(job.load, LoadOp::Load);
        EXPECT_EQ(job.viewport, (PixelRect{e * 64, 0, 64, 64}));
        const Uniforms& u = p.uniforms.at(job.uniform_offset_slot);
        // Slots are grouped by segment with one per eye: segment × eye count + eye. Segment 1 with
        // two eyes takes slots 2 and 3.
        EXPECT_EQ(job.uniform_offset_slot, 1u * 2 + e);
        EXPECT_EQ(u.projected, 1.0f);
        EXPECT_EQ(u.screen_size[0], 100);
        EXPECT_EQ(u.screen_size[1], 50);
        for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(u.view_proj[i], expected[i]) << i;
    }
    EXPECT_EQ(p.uniforms[0].projected, 0.0f);
}

// Each segment has one slot group without a scissor, and each distinct rectangle adds another
// group, with a slot per eye in every group. The first rectangle is used by a shape, a text and a
// second batch under another blend mode, yet it counts once. Two rectangles and two eyes make 2 ×
// (1 + 2) = 6 slots.
TEST_F(HeadsetPlanTest, DistinctScissorsAddOneSlotEachPerEye) {
    const FramePlan p = plan({draw::SetScissor{.w = 5, .h = 5}, draw::Rect{.w = 10, .h = 10, .a = 1}, text("A"),
                              draw::SetBlendMode{.mode = 1}, draw::Rect{.w = 10, .h = 10, .a = 1},
                              draw::SetScissor{.x = 2, .w = 5, .h = 5}, draw::Rect{.w = 10, .h = 10, .a = 1}});
    ASSERT_EQ(p.segments.size(), 1u);
    ASSERT_EQ(p.segments[0].distinct_scissors.size(), 2u);
    EXPECT_EQ(p.uniforms.size(), 2u * (1 + 2));
    EXPECT_EQ(p.segments[0].scissor_slot_first, 2u);
    // The index is the first scissor slot, plus the rectangle's number times the eye count, plus
    // the eye: 2 + 1 × 2 + 1 = 5.
    EXPECT_EQ(p.uniforms[2 + 1 * 2 + 1].scissor[0], 2);  // second rectangle, second eye
    EXPECT_EQ(p.uniforms[2].scissor[2], 5);
    EXPECT_EQ(p.uniforms[0].scissor[2], 0);
}

// Nine eyes of 14 pixels each share a 126-pixel target. The ninth gets no virtual screen pass and
// no screen matrix, but it stays in the list of eyes.
TEST_F(HeadsetPlanTest, OnlyTheFirstEightEyesSeeTheVirtualScreen) {
    m_eyes = side_by_side_eyes(9, 126, 64);
    const FramePlan p = plan({draw::Rect{.w = 10, .h = 10, .a = 1}, draw::PushRoomPlane{.width = 4, .height = 4},
                              draw::Rect{.w = 1, .h = 1, .a = 1}});
    EXPECT_EQ(count(p, PassTarget::EyeScreen), 8u);
    EXPECT_EQ(p.headset->screen_matrices.size(), 8u);
    size_t projected = 0;
    for (const auto& j : p.passes) projected += j.projected;
    EXPECT_EQ(projected, 9u);  // room planes are drawn for every eye
}

// Each case damages the second eye and leaves the first intact, so it shows whether an eye is
// clipped to the 128 × 64 target or removed. An eye with an empty viewport or a matrix value that
// is not finite is dropped.
TEST_F(HeadsetPlanTest, EyesAreCheckedBeforeTheGpuSeesThem) {
    struct Case {
        std::string name;
        void (*change)(EyeView&);
        std::optional<PixelRect> second_eye;  // none: only the first eye is left
    };
    // The partly outside eye starts at (64, 30): a width of 100 is cut to 128 − 64 = 64, and a
    // height of 64 to 64 − 30 = 34. In the wrapping case, 64 + 0xffffffff in 32 bits is 63 and
    // would look as if it ended inside the target, so the clipping must not add the two in that
    // width.
    const Case cases[] = {
        {"inside", [](EyeView&) {}, PixelRect{64, 0, 64, 64}},
        {"partly outside", [](EyeView& e) { e.viewport_width = 100; e.viewport_y = 30; }, PixelRect{64, 30, 64, 34}},
        {"sizes that wrap", [](EyeView& e) { e.viewport_width = 0xffffffffu; }, PixelRect{64, 0, 64, 64}},
        {"wholly outside", [](EyeView& e) { e.viewport_x = 128; }, std::nullopt},
        {"empty", [](EyeView& e) { e.viewport_height = 0; }, std::nullopt},
        {"not a number", [](EyeView& e) { e.view[3] = std::numeric_limits<float>::quiet_NaN(); }, std::nullopt},
        {"infinite", [](EyeView& e) { e.projection[0] = std::numeric_limits<float>::infinity(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores both eyes, since the previous case changed one of them in place.
        m_eyes = side_by_side_eyes(2);
        c.change(m_eyes.eyes[1]);
        const FramePlan p = plan({draw::Rect{.w = 10, .h = 10, .a = 1}});
        ASSERT_TRUE(p.headset);
        ASSERT_EQ(p.headset->eyes.size(), c.second_eye ? 2u : 1u);
        ASSERT_EQ(count(p, PassTarget::EyeScreen), p.headset->eyes.size());
        if (c.second_eye) {
            // The second eye's screen pass is the last of the frame, as there are no room planes
            // to follow it.
            EXPECT_EQ(p.passes.back().viewport, *c.second_eye);
        }
        // Uniform slots are laid out by this count, so it has to be the number of eyes that
        // remain, not the number that came in.
        EXPECT_EQ(p.eye_count, p.headset->eyes.size());
    }
    // No eye left is no headset: the frame is flat.
    m_eyes.eyes[0].viewport_x = 500;
    m_eyes.eyes[1].viewport_x = 500;
    EXPECT_FALSE(plan({draw::Rect{.w = 10, .h = 10, .a = 1}}).headset);
}

// The sides are clamped separately. The width of 2560 is cut to 2048 while the height of 1600
// fits, so the scale becomes 1.6 across and stays 2 down. 2048 halves 11 times, hence 12 levels as
// before.
TEST_F(HeadsetPlanTest, TheVirtualScreenSideIsClampedToTheDevice) {
    m_settings.max_texture_side = 2048;
    const FramePlan p = plan({draw::Rect{.w = 10, .h = 10, .a = 1}});
    EXPECT_EQ(p.headset->texture_size, (std::array<uint32_t, 2>{2048, 1600}));
    EXPECT_EQ(p.headset->levels, 12u);
    EXPECT_EQ(p.passes[0].scale[0], 2048.0f / 1280.0f);
    EXPECT_EQ(p.passes[0].scale[1], 2);
}

// A Clear does not count as flat content, and the text belongs to the room plane. With nothing to
// show on the virtual screen, its pass and the mip passes are left out, but each eye still gets a
// clearing pass for the plane to be drawn over.
TEST_F(HeadsetPlanTest, WithoutFlatContentTheEyesAreOnlyCleared) {
    const FramePlan p = plan({draw::Clear{.a = 1}, draw::PushRoomPlane{.width = 4, .height = 4}, text("A")});
    EXPECT_FALSE(p.headset->flat_content);
    EXPECT_FALSE(p.background_quad);
    EXPECT_EQ(count(p, PassTarget::VirtualScreen), 0u);
    EXPECT_EQ(count(p, PassTarget::ScreenMip), 0u);
    EXPECT_EQ(count(p, PassTarget::EyeClear), 2u);
}

// The headset looks up glyphs at twice the logical size, bucket 2000 instead of 1000. A glyph
// missing from the cache is left out when no font can supply it, so the first plan has no
// instances.
TEST_F(HeadsetPlanTest, TextIsRasterisedAtScaleTwo) {
    const std::vector<DrawOp> ops{text("A")};
    EXPECT_TRUE(plan(ops).glyph_instances.empty());  // only the scale-1 glyph is cached
    GlyphRecord rec;
    rec.width = 12;
    rec.height = 16;
    rec.advance_width = 16;
    rec.atlas_w = 12;
    rec.atlas_h = 16;
    // The record has twice the base fixture's 6 × 8 in each direction, as a raster at scale 2
    // would. Both sizes of A are now in the cache under different buckets.
    glyph_cache_insert(m_atlas.cache, GlyphKey{text_font, 'A', text_size_bucket(10, 2)}, rec);
    const FramePlan p = plan(ops);
    ASSERT_EQ(p.glyph_instances.size(), 1u);
    EXPECT_FLOAT_EQ(p.glyph_instances[0].quad_size[0], 6);  // logical units: half the raster's pixels
    m_settings.eyes = nullptr;
    EXPECT_EQ(plan(ops).glyph_instances.size(), 1u);  // the flat frame keeps its scale-1 glyph
}

}  // namespace headset

// What a frame's records would have the GPU shade, in target pixels.
TEST_F(RenderPlanTest, FillCountsTheCoveredPixelsClippedToTheTargetAndTheScissor) {
    // A small target, so a rectangle of 1000 × 1000 drawn into it must be clipped to 64 × 32 =
    // 2048 pixels.
    m_targets[0x2711] = GpuTexture{.width = 64, .height = 32, .is_render_target = true};
    const float quarter_turn = std::acos(-1.0f) / 2;
    const float eighth_turn = quarter_turn / 2;
    // Turns about the screen's centre at (640, 400), so the 100 × 50 rectangle stays on the screen
    // at any angle and clipping does not affect its area.
    auto rotation = [](float r) {
        return draw::PushTransform{.a = std::cos(r), .b = std::sin(r), .c = -std::sin(r), .d = std::cos(r), .tx = 640, .ty = 400};
    };
    draw::Mesh triangle;
    // Half of a 100 × 100 square, hence the 5000 pixels expected of it.
    triangle.vertices = {{.x = 0, .y = 0}, {.x = 100, .y = 0}, {.x = 0, .y = 100}};
    triangle.indices = {0, 1, 2, 0, 1, 9};  // a second triangle names a vertex it does not have
    struct Case { const char* what; std::vector<DrawOp> ops; double pixels; };
    // An eighth turn counts the rectangle's own 100 × 50, not the larger upright box around it. A
    // circle counts its quad, 20 × 20 = 400, since the pixels outside the disc are shaded as well.
    // A render target adds a fixed cost for its pass, and a rectangle with a coordinate that is
    // not a number adds nothing.
    const Case cases[] = {
        {"the whole screen", {draw::Rect{.w = 1280, .h = 800, .a = 1}}, 1'024'000},
        {"larger than the screen", {draw::Rect{.x = -100, .y = -100, .w = 2000, .h = 2000, .a = 1}}, 1'024'000},
        {"off the screen", {draw::Rect{.x = 2000, .w = 10, .h = 10, .a = 1}}, 0},
        {"not a number", {draw::Rect{.x = std::nanf(""), .w = 10, .h = 10, .a = 1}}, 0},
        {"inside", {draw::Rect{.x = 10, .y = 10, .w = 100, .h = 50, .a = 1}}, 5000},
        {"under a scissor", {draw::SetScissor{.w = 100, .h = 100}, draw::Rect{.w = 1280, .h = 800, .a = 1}}, 10'000},
        {"a quarter turn", {rotation(quarter_turn), draw::Rect{.x = -50, .y = -25, .w = 100, .h = 50, .a = 1}}, 5000},
        {"an eighth turn: its own area", {rotation(eighth_turn), draw::Rect{.x = -50, .y = -25, .w = 100, .h = 50, .a = 1}}, 5000},
        {"a circle's quad", {draw::Circle{.filled = true, .cx = 100, .cy = 100, .radius = 10, .a = 1}}, 400},
        {"a mesh triangle", {triangle}, 5000},
        {"in a render target, its pixels and its pass",
         {draw::BeginRenderTarget{.render_target = 0x2711}, draw::Rect{.w = 1000, .h = 1000, .a = 1},
          draw::EndRenderTarget{}, draw::Rect{.w = 10, .h = 10, .a = 1}},
         pass_fill_pixels + 64 * 32 + 100},
        {"in a render target the GPU does not have", {draw::BeginRenderTarget{.render_target = 0x2911}, draw::Rect{.w = 10, .h = 10, .a = 1}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The tolerance is relative, to absorb the rounding of the rotations. Where 0 is expected
        // it is 0 too, so those cases must match exactly.
        EXPECT_NEAR(plan(c.ops).fill_pixels, c.pixels, c.pixels * 1e-5);
    }
}

TEST_F(RenderPlanTest, FillCountsGlyphsAndScalesWithTheTargetsPixels) {
    const FramePlan text_plan = plan({text("AB")});
    ASSERT_EQ(text_plan.glyph_instances.size(), 2u);
    // Summed from the planned quads themselves. At scale 1 a logical unit is one pixel, so their
    // area can be compared with the fill count directly.
    double glyphs = 0;
    for (const QuadInstance& q : text_plan.glyph_instances) glyphs += double(q.quad_size[0]) * q.quad_size[1];
    EXPECT_GT(glyphs, 0);
    EXPECT_NEAR(text_plan.fill_pixels, glyphs, 1e-3);

    // Twice the pixels each way at the same logical size: four times the pixels shaded.
    m_settings.surface_width = 2560;
    m_settings.surface_height = 1600;
    m_settings.surface_scale = 2;
    EXPECT_NEAR(plan({draw::Rect{.w = 1280, .h = 800, .a = 1}}).fill_pixels, 4'096'000, 1);
    m_settings.fixed_aspect = true;  // letterboxed: the canvas fills a 2560×1600 viewport
    EXPECT_NEAR(plan({draw::Rect{.w = 1280, .h = 800, .a = 1}}).fill_pixels, 4'096'000, 1);
}

TEST_F(RenderPlanTest, PastTheFillBudgetTheRestOfTheFrameIsSkippedWithAWarningASecond) {
    // The budget is 64 times the surface's pixels, but a surface smaller than the 1280 × 800
    // canvas is given the canvas's budget.
    EXPECT_EQ(frame_fill_budget_pixels(1280, 800), 64u * 1'024'000);
    EXPECT_EQ(frame_fill_budget_pixels(320, 200), 64u * 1'024'000) << "never less than the canvas";
    EXPECT_EQ(frame_fill_budget_pixels(3840, 2160), 64u * 3840 * 2160);
    EXPECT_EQ(PlanSettings{}.fill_limit_pixels, 64u * 1'024'000);

    // Room for exactly three full-screen rectangles. Three reach the budget without passing it,
    // the fourth passes it and still draws, and the other six are skipped.
    m_settings.fill_limit_pixels = 3 * 1'024'000;
    std::vector<DrawOp> ops(10, draw::Rect{.w = 1280, .h = 800, .a = 0.5f});
    // Remembers across plans when a warning was last written, so it must be one object for all
    // three frames.
    PlanWarnings warnings;
    m_settings.warnings = &warnings;
    // Time is handed to the planner through `now`, so the test moves the clock itself and does not
    // have to wait for the second to pass.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    test::LogCapture logs;
    for (auto at : {t0, t0 + std::chrono::milliseconds(500), t0 + std::chrono::milliseconds(1500)}) {
        m_settings.now = at;
        const FramePlan p = plan(ops);
        // The record that crossed the budget still draws, the rest do not.
        EXPECT_EQ(p.quad_instances.size(), 4u);
        EXPECT_EQ(p.fill_skipped_records, 6u);
    }
    // 4,096,000 is the count with the fourth rectangle included, the point at which the budget was
    // found to be passed.
    const std::string line = "frame covers 4096000 pixels, past its fill budget of 3072000 (64 times the frame's "
                             "pixels); 6 records to the ends of their parts are skipped";
    // The second of the three frames, half a second after the first, holds its warning back; the
    // third says so.
    EXPECT_EQ(logs.messages({.level = log::Level::Warn}),
              (std::vector<std::string>{line, line + " (1 more like it held back)"}));

    // The two lines logged before both contain this text, so the frame planned without a keeper
    // brings the count to 3.
    m_settings.warnings = nullptr;
    plan(ops);
    EXPECT_EQ(logs.count(line), 3u) << "without a keeper every frame says so";
    // Ten full-screen rectangles are far below 64 screens, so the same records now pass untouched.
    m_settings.fill_limit_pixels = frame_fill_budget_pixels(1280, 800);
    EXPECT_EQ(plan(ops).fill_skipped_records, 0u);
}

// A custom shader's pixels weigh the turns it may take: one full-screen quad of a looping shader
// is all a frame may ask for, a loop-free one is weighed by its pixels alone, and what passes the
// budget is left out without cutting the rest of the frame.
TEST_F(RenderPlanTest, CustomShaderPixelsAreWeighedByTheirShadersTurns) {
    // The budget is the largest number of turns for one shader times the canvas's pixels, and like
    // the fill budget it does not shrink below that for a small surface.
    EXPECT_EQ(frame_shader_turn_budget(1280, 800), uint64_t{max_guest_shader_turns} * 1'024'000);
    EXPECT_EQ(frame_shader_turn_budget(320, 200), uint64_t{max_guest_shader_turns} * 1'024'000);
    constexpr uint32_t looping = 0x101, plain = 0x201, unknown = 0x301;
    // The third handle is missing from the map on purpose, to show that a shader without a count
    // is weighed like the heaviest.
    const std::unordered_map<uint32_t, uint32_t> turns{{looping, max_guest_shader_turns}, {plain, 0}};
    m_settings.shader_turns = &turns;
    const auto full_screen = [](uint32_t shader) {
        return draw::CustomShaderQuad{.shader = shader, .w = 1280, .h = 800, .r = 1, .g = 1, .b = 1, .a = 1};
    };
    struct Case {
        const char* what;
        std::vector<DrawOp> ops;
        size_t drawn;    // quad instances
        // Quads refused because of their turns; the frame's other records are not counted here.
        uint64_t left_out;
    };
    // Unlike the fill budget, a quad that would pass this one is not drawn. One looping
    // full-screen quad uses the budget up exactly, so 59 of 60 are left out. Quads of 64 × 50 =
    // 3200 pixels fit 1,024,000 / 3200 = 320 times, which leaves 80 of 400.
    const Case cases[] = {
        {"one looping full-screen quad", {full_screen(looping)}, 1, 0},
        {"sixty of them", std::vector<DrawOp>(60, full_screen(looping)), 1, 59},
        {"a shader the frame has no count for weighs the most", {full_screen(unknown), full_screen(unknown)}, 1, 1},
        {"sixty loop-free quads", std::vector<DrawOp>(60, full_screen(plain)), 60, 0},
        {"the rest of the frame still draws",
         {full_screen(looping), full_screen(looping), draw::Rect{.w = 10, .h = 10, .a = 1}}, 2, 1},
        {"small quads add up to the same bound",
         std::vector<DrawOp>(400, draw::CustomShaderQuad{.shader = looping, .w = 64, .h = 50, .a = 1}), 320, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FramePlan p = plan(c.ops);
        EXPECT_EQ(p.quad_instances.size(), c.drawn);
        EXPECT_EQ(p.shader_turn_skipped_quads, c.left_out);
        // Holds for every case, the unknown shader included, because a quad is weighed before it
        // is added.
        EXPECT_LE(p.shader_turns, double(frame_shader_turn_budget(1280, 800)));
    }
    // No map at all switches the weighing off. That differs from a map in which one shader is
    // missing.
    m_settings.shader_turns = nullptr;
    EXPECT_EQ(plan(std::vector<DrawOp>(60, full_screen(looping))).shader_turn_skipped_quads, 0u)
        << "no counts: not weighed";
}

// The records of a frame come in parts (the mods', the shell's, the console's), joined by the
// host's part breaks: a part that passes a budget loses the rest of itself only, and the part
// after it starts afresh, on the screen, with a share of the budget of its own.
TEST_F(RenderPlanTest, APartPastABudgetLosesItsRestAndTheNextPartStillDraws) {
    m_targets[0x2711] = GpuTexture{.width = 64, .height = 32, .is_render_target = true};
    // The green component marks this rectangle, so the check on the last instance can recognise
    // it.
    const auto console_rect = draw::Rect{.x = 1, .y = 2, .w = 3, .h = 4, .g = 1, .a = 1};
    struct Case {
        const char* what;
        std::function<void(PlanSettings&)> limit;
        std::vector<DrawOp> hostile;  // one part, repeated past its limit
        // A pointer to the plan's counter, which lets one loop check that each case hit the limit
        // it was meant to hit and not another.
        uint64_t FramePlan::*skipped;
    };
    // Each limit is small enough for 200 repeats to pass it. One full-screen rectangle already
    // exceeds the 100,000 pixels of the fill case, and the last case has room for four passes'
    // worth of fill.
    const Case cases[] = {
        {"instances", [](PlanSettings& s) { s.instance_limit = 8; }, {draw::Rect{.w = 1, .h = 1, .a = 1}},
         &FramePlan::dropped_records},
        {"fill", [](PlanSettings& s) { s.fill_limit_pixels = 100'000; },
         {draw::Rect{.w = 1280, .h = 800, .a = 1}}, &FramePlan::fill_skipped_records},
        {"segments", [](PlanSettings& s) { s.uniform_slot_limit = 64; },
         {draw::Rect{.w = 1, .h = 1, .a = 1}, draw::LayerBreak{}}, &FramePlan::segment_skipped_records},
        {"render-target passes",
         [](PlanSettings& s) { s.fill_limit_pixels = 4 * pass_fill_pixels; },
         {draw::BeginRenderTarget{.render_target = 0x2711}, draw::Clear{.a = 1}, draw::EndRenderTarget{}},
         &FramePlan::fill_skipped_records},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing the settings removes the limit set by the case before, but also the pointers
        // from SetUp, which is why both maps are attached again.
        m_settings = PlanSettings{};
        m_settings.textures = &m_textures;
        m_settings.render_targets = &m_targets;
        c.limit(m_settings);
        // The hostile part leaves a render target, a scissor and a blend mode open behind it.
        std::vector<DrawOp> ops{draw::BeginRenderTarget{.render_target = 0x2711}, draw::SetScissor{.w = 1, .h = 1},
                                draw::SetBlendMode{.mode = 1}, draw::EndRenderTarget{}, draw::BeginRenderTarget{.render_target = 0x2711}};
        for (int i = 0; i < 200; ++i) ops.insert(ops.end(), c.hostile.begin(), c.hostile.end());
        // `piece` marks the break as the end of a part. The plain LayerBreak in the segments case
        // lacks it, so that one must not give the part a new share.
        ops.push_back(draw::LayerBreak{.piece = true});
        ops.push_back(console_rect);
        const FramePlan p = plan(ops);
        // Without this the case could pass simply because its limit was never reached.
        EXPECT_GT(p.*c.skipped, 0u);
        // The console's rectangle: the last instance, in a screen segment, under no scissor, blended as usual.
        ASSERT_FALSE(p.quad_instances.empty());
        EXPECT_EQ(p.quad_instances.back().color[1], 1.0f);
        const PassSegment& last = p.segments.back();
        EXPECT_EQ(last.is_render_target, 0u);
        ASSERT_EQ(last.batches.size(), 1u);
        EXPECT_FALSE(quad_batch(last, 0).scissor.enabled);
        EXPECT_EQ(quad_batch(last, 0).blend_mode, 0u);
        // The batch starts at the last instance and holds nothing else, so nothing of the earlier
        // part was appended after it or joined to it.
        EXPECT_EQ(quad_batch(last, 0).first_instance + 1, p.quad_instances.size());
    }
}

// A million layer breaks with nothing between them are one segment, not a uniform slot each.
TEST_F(RenderPlanTest, LayerBreaksWithNothingBetweenThemShareOneSegment) {
    // 1 << 20 is 1,048,576 breaks. A segment in which nothing was recorded is used again by the
    // next break, so the rectangle lands in the very first one.
    std::vector<DrawOp> ops(1 << 20, draw::LayerBreak{});
    ops.push_back(draw::Rect{.w = 5, .h = 5, .a = 1});
    const FramePlan p = plan(ops);
    EXPECT_EQ(p.segments.size(), 1u);
    EXPECT_EQ(p.uniforms.size(), 1u);
    // Shows that the breaks were absorbed and not cut off by the slot limit, which would also have
    // kept the segment count low.
    EXPECT_EQ(p.segment_skipped_records, 0u);
    ASSERT_EQ(p.passes.size(), 1u);
}

// Each render-target pass costs a pass's worth of the fill budget, and its clear the target's
// pixels: 100,000 cleared passes of a large target are cut after a few.
TEST_F(RenderPlanTest, RenderTargetPassesAndClearsCountInTheFillBudget) {
    // 4096 × 4096 is 16,777,216 pixels per clear. Three clears stay below the default budget of
    // 65,536,000, and the fourth passes it with about 67.1 million.
    m_targets[0x2711] = GpuTexture{.width = 4096, .height = 4096, .is_render_target = true};
    std::vector<DrawOp> ops;
    for (int i = 0; i < 100'000; ++i) {
        ops.push_back(draw::BeginRenderTarget{.render_target = 0x2711});
        ops.push_back(draw::Clear{.a = 1});
        ops.push_back(draw::EndRenderTarget{});
    }
    PlanWarnings warnings;
    m_settings.warnings = &warnings;
    test::LogCapture logs;
    const FramePlan p = plan(ops);
    // 64 screens' worth of pixels is about four clears of a 4096² target.
    EXPECT_LE(p.passes.size(), 5u);
    // 100,000 rounds of three records make 300,000, so fewer than a thousand of them may be
    // planned before the cut.
    EXPECT_GT(p.fill_skipped_records, 299'000u);
    EXPECT_EQ(logs.count("past its fill budget of 65536000 (64 times the frame's pixels)"), 1u) << logs.all();
}

// Under a headset each distinct scissor rectangle has a uniform slot of its own, found by hash;
// past the slots a frame has, the rest are left out with a warning.
TEST_F(RenderPlanTest, HeadsetScissorsHaveSlotsAsFarAsTheSlotsReach) {
    // Local to the test and held by pointer in the settings, so it has to stay in scope until
    // plan() has returned.
    const XrEyeViews eyes = side_by_side_eyes(2);
    m_settings.eyes = &eyes;
    m_settings.uniform_slot_limit = 1000;
    std::vector<DrawOp> ops;
    // A different x in each round makes 2000 distinct rectangles, each used by one draw.
    for (int i = 0; i < 2000; ++i) {
        ops.push_back(draw::SetScissor{.x = float(i), .w = 10, .h = 10});
        ops.push_back(draw::Rect{.w = 5, .h = 5, .a = 1});
    }
    test::LogCapture logs;
    const FramePlan p = plan(ops);
    ASSERT_EQ(p.segments.size(), 1u);
    const PassSegment& seg = p.segments[0];
    // One slot group per segment, then one per rectangle: (1000 - 2) / 2 rectangles fit.
    EXPECT_EQ(seg.distinct_scissors.size(), 499u);
    EXPECT_EQ(p.scissors_left_out, 2000u - 499u);
    EXPECT_EQ(p.uniforms.size(), 2u + 2u * 499u);
    // Rectangles are numbered in the order they first appear, so the one at x = 7 has index 7. The
    // last of them came after the slots had run out and has no entry to look up.
    EXPECT_EQ(seg.scissor_index.at(draw_scissor(7)), 7u);
    EXPECT_FALSE(seg.scissor_index.contains(draw_scissor(1999)));
    EXPECT_EQ(logs.count("headset scissor rectangles than its 1000 uniform slots hold; 1501 are not drawn"), 1u)
        << logs.all();
}

}  // namespace
}  // namespace quorvane::gpu
