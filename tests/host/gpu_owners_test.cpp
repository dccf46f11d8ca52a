#include "host/gpu_owners.h"

#include <filesystem>

#include "host/host_state.h"
#include "host/shader_functions.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

constexpr uint32_t game = 7;
constexpr uint32_t other_game = 9;

TEST(GpuOwners, AnotherGuestsHandleIsAnUnknownOne) {
    GpuOwners owners;
    owners.record(GpuObject::RenderTarget, 2'560'257, game);
    owners.record(GpuObject::Texture, 257, other_game);
    struct Case { GpuObject kind; uint32_t handle; uint32_t caller; bool allowed; };
    const Case cases[] = {
        {GpuObject::RenderTarget, 2'560'257, game, true},
        {GpuObject::RenderTarget, 2'560'257, other_game, false},
        {GpuObject::Texture, 257, game, false},
        {GpuObject::Shader, 257, game, true},  // the same number in another table is another object
        {GpuObject::Texture, 513, game, true},  // made by the host, not a guest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(owners.allows(c.kind, c.handle, c.caller), c.allowed);
    }
}

// A mod's render targets and compute textures, freed with it: another guest's free call on them
// did nothing before, and what they counted against the image budget is given back.
TEST(GpuOwners, ReleasingAGuestFreesOnlyItsObjectsAndItsBudgetShare) {
    test::TempDir dir;
    auto state = TRY_OR_FAIL(HostState::create(dir.path() / "mods", "k", std::nullopt));
    const int32_t mine = make_render_target(*state, 64, 64);
    const int32_t compute = make_compute_texture(*state, 16, 16, 0);
    const int32_t theirs = make_render_target(*state, 32, 32);
    ASSERT_NE(mine, 0);
    ASSERT_NE(compute, 0);
    ASSERT_NE(theirs, 0);
    state->gpu_owners.record(GpuObject::RenderTarget, static_cast<uint32_t>(mine), game);
    state->gpu_owners.record(GpuObject::ComputeTexture, static_cast<uint32_t>(compute), game);
    state->gpu_owners.record(GpuObject::RenderTarget, static_cast<uint32_t>(theirs), other_game);
    const uint64_t before = state->gpu_image_bytes;

    free_render_target(*state, usable_handle(*state, GpuObject::RenderTarget, mine, other_game));
    EXPECT_NE(state->render_targets.get(static_cast<uint32_t>(mine)), nullptr) << "freed by another guest";

    release_gpu_objects_of(*state, game);
    EXPECT_EQ(state->render_targets.get(static_cast<uint32_t>(mine)), nullptr);
    EXPECT_EQ(state->compute_textures.get(static_cast<uint32_t>(compute)), nullptr);
    EXPECT_NE(state->render_targets.get(static_cast<uint32_t>(theirs)), nullptr);
    EXPECT_EQ(state->gpu_image_bytes, before - 64 * 64 * 4 - 16 * 16 * 16);
    ASSERT_EQ(state->freed_render_targets.size(), 1u) << "the GPU copy leaves after the frame";
    EXPECT_EQ(state->freed_render_targets[0].handle, static_cast<uint32_t>(mine));
    EXPECT_EQ(state->freed_compute_textures, std::vector<uint32_t>{static_cast<uint32_t>(compute)});
    EXPECT_EQ(state->gpu_owners.size(GpuObject::RenderTarget), 1u);
    EXPECT_EQ(state->gpu_owners.size(GpuObject::ComputeTexture), 0u);
}

// More create-and-free pairs than the render-target slots have generations: the table never
// runs out, as it did once every slot had reached its last generation.
TEST(RenderTargetHandles, CreatingAndFreeingForeverLeavesTargetsToCreate) {
    test::TempDir dir;
    auto state = TRY_OR_FAIL(HostState::create(dir.path() / "mods", "k", std::nullopt));
    constexpr uint32_t pairs = 2'600'000;
    for (uint32_t i = 0; i < pairs; ++i) {
        const int32_t handle = make_render_target(*state, 1, 1);
        ASSERT_GT(handle, 0) << "pair " << i;
        free_render_target(*state, handle);
        if (state->freed_render_targets.size() > 4096) state->freed_render_targets.clear();  // as frames do
    }
    EXPECT_EQ(state->render_targets.size(), 0u);
    EXPECT_EQ(state->gpu_image_bytes, 0u);
    EXPECT_GT(make_render_target(*state, 16, 16), 0);
}

}  // namespace
}  // namespace quorvane::host
