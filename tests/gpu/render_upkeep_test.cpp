/*
 * Checks the housekeeping around a frame: scrolling and clearing screenshot overlays, finding
 * whether a draw list uses a handle, and dropping GPU copies of textures and targets that were
 * freed or replaced. The overlay and draw-list functions work on plain lists, the rest on a
 * GpuState with its maps filled by hand, so no device is needed. Texture changes go through
 * apply_texture_changes first and release_freed_textures after, which lets a freed texture live
 * until the render is over.
 */
#include "gpu/gpu_upkeep.h"

#include <gtest/gtest.h>

namespace quorvane::gpu {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

ScreenshotOverlay overlay(int32_t top, int32_t rows) {
    ScreenshotOverlay o;
    o.placement.top = top;
    o.placement.rows = rows;
    return o;
}

std::vector<int32_t> tops(const std::vector<ScreenshotOverlay>& list) {
    std::vector<int32_t> out;
    for (const auto& o : list) out.push_back(o.placement.top);
    return out;
}

TEST(ScrollScreenshotOverlays, KeepsOnlyThoseInsideTheBand) {
    struct Case { std::vector<std::pair<int32_t, int32_t>> before; int32_t delta; std::vector<int32_t> after; };
    // The delta is subtracted from top, and an overlay stays while top + rows > 0 and top < 200.
    // In the first case 3 - 5 = -2 with 2 rows ends at 0 and goes, while 100 - 5 = 95 stays; in
    // the last, 30 + 170 = 200 is just past the band.
    const Case cases[] = {
        {{{3, 2}, {100, 10}}, 5, {95}},
        {{{100, 10}}, -100, {}},
        {{{199, 1}}, 0, {199}},
        {{{-4, 4}}, 0, {}},
        {{{10, 1}, {20, 1}, {30, 1}}, -170, {180, 190}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        std::vector<ScreenshotOverlay> list;
        for (auto [top, rows] : c.before) list.push_back(overlay(top, rows));
        scroll_screenshot_overlays(list, c.delta);
        EXPECT_EQ(tops(list), c.after);
    }
}

TEST(ClearScreenshotOverlays, ThenAScrollFindsNothing) {
    std::vector<ScreenshotOverlay> list{overlay(1, 1), overlay(2, 1)};
    clear_screenshot_overlays(list);
    scroll_screenshot_overlays(list, 3);
    EXPECT_TRUE(list.empty());
}

TEST(DrawListNames, MatchesOnlyTheRecordsThatDrawWithAHandle) {
    // Every handle here is distinct, so a hit can come from one field alone.
    const std::vector<DrawOp> ops{draw::Sprite{.texture = 0x101}, draw::Mesh{.texture = 0x201},
                                  draw::BeginRenderTarget{.render_target = 0x2711},
                                  draw::CustomShaderQuad{.shader = 0x301, .texture = 0x401},
                                  draw::ComputeDispatch{.shader = 0x501, .color_texture = 0x601}};
    struct Case { uint32_t handle; bool named; };
    // A custom shader's own handle and a compute dispatch's colour texture do not count.
    const Case cases[] = {{0x101, true}, {0x201, true}, {0x2711, true}, {0x401, true},
                          {0x301, false}, {0x601, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(draw_list_names(ops, c.handle), c.named);
    }
}

TEST(ReleaseFreedGpuResources, DropsOnlyTheFreedEntries) {
    GpuState state;
    state.textures[1] = GpuTexture{.width = 4};
    state.textures[2] = GpuTexture{.width = 8};
    state.render_targets[3] = GpuTexture{.is_render_target = true};
    // 99 has no entry: an unknown handle must be passed over without disturbing the rest.
    const uint32_t freed[] = {1, 99};
    const uint32_t freed_targets[] = {3};
    release_freed_gpu_resources(state, freed, freed_targets);
    EXPECT_FALSE(state.textures.count(1));
    EXPECT_TRUE(state.textures.count(2));
    EXPECT_TRUE(state.render_targets.empty());
    EXPECT_FALSE(take_gpu_texture(state.textures, 1));
}

TEST(ApplyTextureChanges, DropsStaleCopiesAndFreedOnesWhenAsked) {
    struct Case {
        const char* name;
        FreedCopies when;
        bool freed_kept;
    };
    const Case cases[] = {{"after the render", FreedCopies::AfterRender, true}, {"now", FreedCopies::Now, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuState state;
        for (uint32_t h : {1u, 2u, 3u}) state.textures[h] = GpuTexture{.width = h};
        state.uploaded_texture_handles = {1, 3};
        TextureChanges changes;
        changes.replaced = {1};
        changes.freed.push_back({.handle = 2, .width = 1, .height = 1, .pixels = {0, 0, 0, 255}});
        // Handle 1 was re-decoded: its new pixels must stay for the next upload.
        EXPECT_EQ(apply_texture_changes(state, changes, c.when), std::vector<uint32_t>{3});
        EXPECT_FALSE(state.textures.count(1));
        EXPECT_EQ(state.textures.count(2), c.freed_kept ? 1u : 0u);
        EXPECT_TRUE(state.textures.count(3));
        EXPECT_TRUE(state.uploaded_texture_handles.empty());
        // In the Now case 2 is already gone, so this second release must also tolerate a missing
        // entry.
        release_freed_textures(state, changes);
        EXPECT_FALSE(state.textures.count(2));
    }
}

}  // namespace
}  // namespace quorvane::gpu
