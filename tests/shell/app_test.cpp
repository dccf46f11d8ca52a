/*
 * Builds a shell App in a temporary folder and checks whether it starts on the menu or as one
 * chosen app. The last test feeds build_overlay a guest draw list and checks what the menu puts in
 * front of it.
 */
#include "shell/app.h"

#include "shell/overlay.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

TEST(ShellApp, MenuIsShownWhenNoModIsLoaded) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    EXPECT_TRUE(app->menu.has_value());
    EXPECT_FALSE(app->single_app);
    EXPECT_EQ(app->nav_top(), "games");
    EXPECT_GT(app->back_chip_label_width(), 0.0f);
}

TEST(ShellApp, AppModeHasNoMenu) {
    test::TempDir dir;
    host::AppOptions options;
    options.app_id = "demo";
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/frame_shell.wasm", {}, options));
    EXPECT_TRUE(app->single_app);
    EXPECT_FALSE(app->menu.has_value());
}

TEST(ShellApp, TheMenuPaintsItsBackgroundUnderWhatTheGuestsDraw) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    ASSERT_TRUE(app->menu.has_value());
    std::vector<gpu::DrawOp> ops{gpu::draw::Clear{.r = 1, .g = 0, .b = 0, .a = 1}};
    auto drawn = build_overlay(*app, ops);
    ASSERT_GE(drawn.size(), 3u);
    EXPECT_EQ(drawn[0], gpu::DrawOp(gpu::draw::Clear{.r = 0.031f, .g = 0.039f, .b = 0.063f, .a = 1.0f}));
    // The menu's own clear comes first and the guests' op stays last, behind a piece LayerBreak,
    // so one op becomes at least three. Once the menu is reset, the list comes back unchanged.
    EXPECT_EQ(drawn[drawn.size() - 2], gpu::DrawOp(gpu::draw::LayerBreak{.piece = true}));
    EXPECT_EQ(drawn.back(), ops[0]);

    app->menu.reset();
    EXPECT_EQ(build_overlay(*app, ops), ops);
}

}  // namespace
}  // namespace quorvane::shell
