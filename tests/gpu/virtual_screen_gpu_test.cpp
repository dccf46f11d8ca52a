// The headset's virtual screen on lavapipe: its shader compiles cleanly, and its resources are
// made without a validation error.
#include "gpu/virtual_screen.h"

#include <gtest/gtest.h>

#include "gpu/device.h"
#include "gpu/gpu_test_draw.h"
#include "test_support.h"

namespace quorvane::gpu {
namespace {

TEST(VirtualScreen, ShaderCompilesWithoutErrorsOrWarnings) {
    auto state = TRY_OR_FAIL(test_draw::headless_state(SurfaceColorPolicy::ModernLinear));
    ShaderModule module = create_wgsl_module(state->device.get(), screen_quad_wgsl(), "screen_quad");
    ASSERT_TRUE(module);
    auto messages = TRY_OR_FAIL(shader_compilation_messages(state->wait_instance.get(), module.get()));
    for (const auto& m : messages)
        ADD_FAILURE() << "line " << m.line << ":" << m.pos << " type " << m.type << ": " << m.text;
}

TEST(VirtualScreen, ResourcesAndTextureFollowTheSizeWithoutValidationErrors) {
    test::LogCapture log;
    auto state = TRY_OR_FAIL(test_draw::headless_state(SurfaceColorPolicy::ModernLinear));
    // The eye sampler's anisotropy of 16 is refused unless every filter is linear, so this also
    // checks the sampler enums against the library.
    auto screen = TRY_OR_FAIL(VirtualScreen::create(*state));
    screen->ensure_texture(*state, 256, 160, 9);
    EXPECT_EQ(screen->levels(), 9u);
    EXPECT_NE(screen->level_view(8), nullptr);
    EXPECT_EQ(screen->level_view(9), nullptr);
    screen->ensure_texture(*state, 256, 160, 9);
    EXPECT_EQ(screen->textures_made(), 1u);  // the same size keeps it
    screen->ensure_texture(*state, 64, 64, 7);
    EXPECT_EQ(screen->textures_made(), 2u);
    EXPECT_EQ(screen->levels(), 7u);
    ASSERT_TRUE(test_draw::wait_queue_idle(*state));
    EXPECT_EQ(log.count("GPU validation error:"), 0u) << log.all();
}

}  // namespace
}  // namespace quorvane::gpu
