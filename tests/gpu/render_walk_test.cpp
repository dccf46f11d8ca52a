/*
 * Checks how plan_frame turns a list of draw records into segments, batches and passes, without
 * touching a GPU. Records are walked in order: transforms, cameras and scissors change the state
 * that later draws pick up, while a render target gets a segment with state of its own. Quads land
 * in one shared instance list and are grouped into batches within segments, and passes refer to
 * segments by index. The tests read the plan back at whichever of these levels shows the rule in
 * question.
 */
#include "gpu/render_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvane::gpu {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

constexpr uint32_t target = 0x2711;
// In the same map as target but not flagged as a render target, so finding the handle there is not
// enough to make it a pass target.
constexpr uint32_t compute_colour = 0x4e2101;

class RenderWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_targets[target] = GpuTexture{.width = 64, .height = 32, .is_render_target = true};
        m_targets[compute_colour] = GpuTexture{.width = 64, .height = 32, .is_render_target = false};
        // The settings hold pointers to the fixture's maps, so a change to the maps shows in the
        // next plan.
        m_settings.textures = &m_textures;
        m_settings.render_targets = &m_targets;
    }
    FramePlan plan(const std::vector<DrawOp>& ops) { return plan_frame(ops, m_settings, TextResources{}); }

    // Every quad batch in list order, with the segment it is in.
    static std::vector<std::pair<size_t, QuadBatch>> quad_batches(const FramePlan& p) {
        std::vector<std::pair<size_t, QuadBatch>> out;
        for (size_t s = 0; s < p.segments.size(); ++s)
            for (const auto& b : p.segments[s].batches)
                if (const auto* q = std::get_if<QuadBatch>(&b)) out.emplace_back(s, *q);
        return out;
    }

    std::unordered_map<uint32_t, GpuTexture> m_textures;
    std::unordered_map<uint32_t, GpuTexture> m_targets;
    PlanSettings m_settings;
};

// Placed at (1, 1) rather than the origin, so that a scale shows in its position as well as a
// move.
const draw::Rect unit_rect{.x = 1, .y = 1, .w = 1, .h = 1, .a = 1};

TEST_F(RenderWalkTest, TransformsNestCamerasAndTargetsKeepTheirOwnStacks) {
    // Maps x to 2x + 10 and y to 2y: pushed twice, (1, 1) becomes (12, 2) and then (34, 4).
    const draw::PushTransform twice{.a = 2, .d = 2, .tx = 10};
    struct Case {
        std::string name;
        std::vector<DrawOp> ops;  // the last record is a unit rect at (1, 1) whose position is checked
        std::array<float, 2> at;
    };
    // A camera acts on the base entry of the current stack, below any push. With tx 100 and scale
    // 2 it puts the rect at (102, 2), which shows only once the push is popped; until then the
    // pushed entry still gives (12, 2).
    const Case cases[] = {
        {"two pushes compose", {twice, twice, unit_rect}, {34, 4}},
        {"a pop at the base changes nothing", {draw::PopTransform{}, draw::PopTransform{}, unit_rect}, {1, 1}},
        {"a camera after a push leaves the pushed entry", {twice, draw::Camera{.tx = 100, .scale = 2}, unit_rect}, {12, 2}},
        {"the camera applies after the pop", {twice, draw::Camera{.tx = 100, .scale = 2}, draw::PopTransform{}, unit_rect},
         {102, 2}},
        {"a target starts from the identity", {twice, draw::BeginRenderTarget{.render_target = target}, unit_rect}, {1, 1}},
        {"a camera in a target leaves the screen's",
         {draw::Camera{.tx = 5}, draw::BeginRenderTarget{.render_target = target}, draw::Camera{.tx = 100, .scale = 2},
          draw::EndRenderTarget{}, unit_rect},
         {6, 1}},
        {"a push left open in a target is dropped at its end",
         {draw::BeginRenderTarget{.render_target = target}, twice, draw::EndRenderTarget{}, unit_rect}, {1, 1}},
        {"an end with nothing open keeps the screen's transforms", {twice, draw::EndRenderTarget{}, unit_rect}, {12, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FramePlan p = plan(c.ops);
        // back() below needs at least one instance.
        ASSERT_FALSE(p.quad_instances.empty());
        EXPECT_EQ(p.quad_instances.back().quad_pos[0], c.at[0]);
        EXPECT_EQ(p.quad_instances.back().quad_pos[1], c.at[1]);
    }
}

TEST_F(RenderWalkTest, AScissorSetInATargetIsDroppedAtItsEnd) {
    // Each of the four rects follows a change of scissor or segment, so each gets a batch of its
    // own.
    const FramePlan p = plan({draw::SetScissor{.x = 1, .y = 2, .w = 30, .h = 40}, unit_rect,
                              draw::BeginRenderTarget{.render_target = target}, unit_rect,
                              draw::SetScissor{.w = 5, .h = 5}, unit_rect, draw::EndRenderTarget{}, unit_rect});
    const auto batches = quad_batches(p);
    ASSERT_EQ(batches.size(), 4u);
    const ScissorState outer{true, 1, 2, 30, 40};
    EXPECT_EQ(batches[0].second.scissor, outer);
    EXPECT_FALSE(batches[1].second.scissor.enabled);  // a target starts without one
    EXPECT_EQ(batches[2].second.scissor, (ScissorState{true, 0, 0, 5, 5}));
    EXPECT_EQ(p.segments[batches[2].first].render_target, target);
    EXPECT_EQ(batches[3].second.scissor, outer);
    EXPECT_EQ(p.segments[batches[3].first].is_render_target, 0u);
}

TEST_F(RenderWalkTest, ScissorsFollowTheTransformButStayAxisAligned) {
    struct Case {
        std::string name;
        draw::PushTransform transform;
        ScissorState expected;
    };
    // The first case takes x 10 to 2 * 10 + 5 = 25 and y 0 to 7, with the size scaled from 20x10
    // to 40x30.
    const Case cases[] = {
        {"scaled and moved", {.a = 2, .d = 3, .tx = 5, .ty = 7}, {true, 25, 7, 40, 30}},
        {"a quarter turn", {.a = 0, .b = 1, .c = -1, .d = 0}, {true, 0, 10, 10, 20}},
        {"mirrored", {.a = -1}, {true, -10, 0, 20, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FramePlan p = plan({c.transform, draw::SetScissor{.x = 10, .w = 20, .h = 10}, unit_rect});
        const auto batches = quad_batches(p);
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0].second.scissor, c.expected);
    }
}

TEST_F(RenderWalkTest, TheSameScissorTwiceClosesOneBatch) {
    const draw::SetScissor s{.x = 1, .y = 1, .w = 8, .h = 8};
    // The batches hold one, two and one rects: the repeated s and the second clear split nothing.
    const FramePlan p = plan({unit_rect, s, unit_rect, s, unit_rect, draw::ClearScissor{}, draw::ClearScissor{}, unit_rect});
    const auto batches = quad_batches(p);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[1].second.instance_count, 2u);
}

// The screen segment it would open takes the place of the empty one before it.
TEST_F(RenderWalkTest, AnEndWithNoBeginKeepsDrawingToTheScreen) {
    const FramePlan p = plan({draw::EndRenderTarget{}, unit_rect});
    ASSERT_EQ(p.segments.size(), 1u);
    EXPECT_EQ(p.segments[0].is_render_target, 0u);
    ASSERT_EQ(p.passes.size(), 1u);
    EXPECT_EQ(p.passes[0].segment, 0u);
    EXPECT_EQ(p.passes[0].target, PassTarget::Screen);
}

TEST_F(RenderWalkTest, OnlyRenderTargetEntriesArePassTargets) {
    // Neither the clear nor the rect gives the compute texture a pass, and the screen gets none
    // because nothing is drawn to it.
    const FramePlan p = plan({draw::BeginRenderTarget{.render_target = compute_colour}, draw::Clear{.a = 1}, unit_rect,
                              draw::EndRenderTarget{}, draw::BeginRenderTarget{.render_target = target}, unit_rect});
    ASSERT_EQ(p.passes.size(), 1u);
    EXPECT_EQ(p.passes[0].target, PassTarget::RenderTarget);
    EXPECT_EQ(p.segments[p.passes[0].segment].render_target, target);
}

TEST_F(RenderWalkTest, ADrawThatSamplesItsOwnTargetIsSkipped) {
    const MeshVertex v{};
    struct Case {
        std::string name;
        DrawOp op;
    };
    const Case cases[] = {
        {"sprite", draw::Sprite{.texture = target, .w = 4, .h = 4, .a = 1}},
        {"mesh", draw::Mesh{.textured = true, .texture = target, .vertices = {v, v, v}, .indices = {0, 1, 2}}},
        {"custom-shader quad", draw::CustomShaderQuad{.shader = 0x101, .texture = target, .w = 4, .h = 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FramePlan inside = plan({draw::BeginRenderTarget{.render_target = target}, c.op});
        // The target is left open, so the last segment is the one that draws into it.
        EXPECT_TRUE(inside.segments.back().batches.empty());
        // The same draw on the screen shows the target.
        const FramePlan outside = plan({c.op});
        // Getting a batch here shows that the handle resolves, so the skip above comes from the
        // open target.
        EXPECT_EQ(outside.segments.back().batches.size(), 1u);
    }
}

}  // namespace
}  // namespace quorvane::gpu
