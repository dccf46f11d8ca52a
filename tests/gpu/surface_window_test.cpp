/*
 * Drives a real window surface on a private X server, from creation through presented frames, once
 * for each colour policy. SetUp brings up the server, then SDL video, then the window, and leaves
 * the native handles in m_info; make() turns those into a surface and a GpuState. The test then
 * configures the surface and repeats acquire, draw and present on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "gpu/device.h"
#include "gpu/gpu_test_draw.h"
#include "support/test_support.h"
#include "support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status, …) would break the headers above.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#undef None
#undef Bool
#undef Status
#undef Success

namespace quorvane::gpu {
namespace {

class WindowSurface : public ::testing::Test {
protected:
    void SetUp() override {
        // A server of our own: it reports when it accepts connections, and no other test's
        // server or windows come and go under ours.
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start("1280x800x24")));
        // Has to come before SDL starts, which picks its display when the video subsystem is
        // initialised.
        m_display->use();
        test_draw::ensure_runtime_dir();
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        m_window = SDL_CreateWindow("quorvane-test", 0, 0, 320, 200, SDL_WINDOW_SHOWN);
        ASSERT_NE(m_window, nullptr) << SDL_GetError();
        // SDL checks the version field against its own, so it must be filled in before the query.
        SDL_VERSION(&m_info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(m_window, &m_info)) << SDL_GetError();
        // make() reads the x11 member of the info union, which is valid only for this subsystem.
        ASSERT_EQ(m_info.subsystem, SDL_SYSWM_X11);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the window may be null.
        if (m_window) SDL_DestroyWindow(m_window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    Result<std::unique_ptr<GpuState>> make(SurfaceColorPolicy policy) {
        Instance instance = TRY(create_instance());
        Surface surface = TRY(create_xlib_surface(instance.get(), m_info.info.x11.display, m_info.info.x11.window));
        return create_window_gpu(std::move(instance), std::move(surface), policy);
    }

    std::optional<test::XvfbServer> m_display;  // first: outlives the window
    SDL_Window* m_window = nullptr;
    SDL_SysWMinfo m_info{};
};

TEST_F(WindowSurface, PolicyPicksTheFormatAndFramesPresent) {
    struct Case { SurfaceColorPolicy policy; bool srgb; };
    for (const Case c : {Case{SurfaceColorPolicy::ModernLinear, true}, Case{SurfaceColorPolicy::LegacyEncoded, false}}) {
        SCOPED_TRACE(policy_name(c.policy));
        auto state = TRY_OR_FAIL(make(c.policy));
        ASSERT_TRUE(state->surface);
        ASSERT_TRUE(state->instance);
        EXPECT_EQ(is_srgb_format(state->surface_format), c.srgb);
        // The width is still 1280, not the window's 320, until configure_surface is called with
        // the real size.
        EXPECT_EQ(state->surface_config.width, 1280u);
        configure_surface(*state, 320, 200);
        for (int frame = 0; frame < 3; ++frame) {
            WGPUSurfaceTexture current{};
            wgpuSurfaceGetCurrentTexture(state->surface.get(), &current);
            ASSERT_TRUE(current.status == WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal ||
                        current.status == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal)
                << current.status;
            Texture texture(current.texture);
            EXPECT_EQ(wgpuTextureGetWidth(texture.get()), 320u);
            TextureView view(wgpuTextureCreateView(texture.get(), nullptr));
            test_draw::Draw d;
            d.clear = WGPUColor{0.2, 0.3, 0.4, 1.0};
            test_draw::submit_pass(*state, view.get(), d, [](WGPURenderPassEncoder) {});
            // Presenting follows the submitted pass and ends this frame's use of the texture
            // before the next acquire.
            wgpuSurfacePresent(state->surface.get());
        }
    }
}

}  // namespace
}  // namespace quorvane::gpu
